// Credit arithmetic: rounding, spending through the buckets into debt, crediting, and
// the prices of a request.
#include <gtest/gtest.h>

#include "garnock/records/state_records_ledger.h"
#include "garnock/records/usage.h"

namespace garnock {
namespace {

// Expected values are compared exactly, so each result must be the very double that the literal
// gives. 0.0000005 has the digit 5 and exponent -7, so no digit is kept and the 5 rounds up to one
// millionth. 5e-8 lies one place further down and gives 0, while 3e12 takes the branch for amounts
// of 1e9 and more.
TEST(Credits, Round6HalvesAwayFromZero) {
  const std::vector<std::pair<double, double>> cases = {
      {0.0000005, 0.000001}, {-0.0000005, -0.000001}, {0.0000004, 0},      {1.0000005, 1.000001},
      {2.4999994, 2.499999}, {0.1 + 0.2, 0.3},        {-7.25, -7.25},      {123456.1234565, 123456.123457},
      {0, 0},                {5e-8, 0},               {3e12, 3e12},
  };
  for (auto [in, want] : cases) EXPECT_EQ(round6(in), want) << in;
}

TEST(Credits, SpendCreditAndViews) {
  struct bucketCase {
    std::string name;
    Account before;
    double cost;  // spent when above 0
    std::string source;
    double credit;
    Account after;
    double spendOnly;
  };
  auto acct = [](double g, double p, double e, double o) {
    Account a;
    a.Gift = g;
    a.Purchased = p;
    a.Earned = e;
    a.Owed = o;
    return a;
  };
  // In the negative-bucket row, Gift -1 makes take -1, so the cost of 1 grows to 2 and Purchased
  // falls from 5 to 3. spendOnlyCost counts that bucket as 0 instead, and Purchased covers the
  // whole cost, hence 0.
  const std::vector<bucketCase> cases = {
      {"gift, purchased, then debt", acct(1, 2, 0, 0), 4, "", 0, acct(0, 0, 0, 1), 2},
      {"a negative bucket is a shortfall", acct(-1, 5, 0, 0), 1, "", 0, acct(0, 3, 0, 0), 0},
      {"earned last", acct(0, 1, 5, 0), 3, "", 0, acct(0, 0, 3, 0), 0},
      {"all gift", acct(10, 0, 0, 0), 4, "", 0, acct(6, 0, 0, 0), 4},
      {"a gift pays debt first", acct(0, 0, 0, 3), 0, "gift", 5, acct(2, 0, 0, 0), 0},
      {"a small credit only pays debt", acct(0, 0, 0, 3), 0, "gift", 2, acct(0, 0, 0, 1), 0},
      {"a purchase after debt", acct(0, 1, 0, 4), 0, "purchase", 10, acct(0, 7, 0, 0), 0},
  };
  for (const bucketCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Account a = tc.before;
    if (tc.cost > 0) {
      // Must run before spend, which drains the buckets that this reads.
      EXPECT_DOUBLE_EQ(a.spendOnlyCost(tc.cost), tc.spendOnly);
      a.spend(tc.cost);
    }
    // Debt is paid before a bucket grows: a gift of 5 against 3 owed leaves 2 in Gift.
    if (!tc.source.empty()) a.credit(tc.source, tc.credit);
    EXPECT_DOUBLE_EQ(a.Gift, tc.after.Gift);
    EXPECT_DOUBLE_EQ(a.Purchased, tc.after.Purchased);
    EXPECT_DOUBLE_EQ(a.Earned, tc.after.Earned);
    EXPECT_DOUBLE_EQ(a.Owed, tc.after.Owed);
  }
  Account a = acct(5, 0, 2, 3);
  EXPECT_EQ(a.Balance(), 4);
  EXPECT_EQ(a.Payable(), 0);
  // Payable sets debt against Earned alone: 2 - 3 is floored at 0, and 2 - 1 gives 1, whatever
  // Gift holds.
  a.Owed = 1;
  EXPECT_EQ(a.Payable(), 1);
}

TEST(Credits, LogKeepsTheNewest200AndHandsEveryEntryOn) {
  Account a;
  int sunk = 0;
  a.sink = [&](const AccountEntry&) { ++sunk; };
  // One entry more than the log keeps, so entry "0" is dropped, though the sink has already seen
  // it.
  for (int i = 0; i < 201; ++i) a.log(AccountEntry{.Kind = "gift", .Note = std::to_string(i)});
  EXPECT_EQ(sunk, 201);
  ASSERT_EQ(a.Log.size(), 200u);
  EXPECT_EQ(a.Log.front().Note, "1");
  EXPECT_EQ(a.Log.back().Note, "200");
}

TEST(Credits, CostOfARequest) {
  Prices p;
  p.Default = ModelPrice{.InPerM = 1};
  p.Models["m"] = ModelPrice{.InPerM = 2, .OutPerM = 6, .PerImage = 0.5, .PerVideoSecond = 0.1, .PerAudioSecond = 0.01};
  Usage u{.Model = "m", .InputTokens = 1000000, .OutputTokens = 500000};
  // Input costs 1 x 2 and output 0.5 x 6, together 5.
  EXPECT_EQ(p.Cost(u, 1), 5);
  EXPECT_EQ(p.Cost(u, 1.5), 7.5);
  u.Images = 2;
  u.VideoSeconds = 10;
  u.AudioSeconds = 100;
  u.Fixed = 0.5;
  EXPECT_EQ(p.Cost(u, 2), (5 + 1 + 1 + 1 + 0.5) * 2) << "the multiplier covers the fixed part too";
  // A model without a row falls back to Default, where the images, video and audio still set in u
  // cost nothing.
  u.Model = "other";
  EXPECT_EQ(p.Cost(u, 1), 1 + 0.5) << "the default price knows only input tokens here";
}

}  // namespace
}  // namespace garnock

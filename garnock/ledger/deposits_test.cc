// Locking and withdrawing through the gateway's routes, each answered only once saved.
// Deposits come back only when due and no node of the account is quarantined; the fraud
// penalty takes from the deposit first and leaves debt where the balance falls short.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "garnock/controller/controller.h"
#include "garnock/test_support/ledger_testing.h"

namespace garnock {
namespace {

using testing::ledgerRig;

// The deposit fell due a second ago, so the quarantine alone keeps the first pass from returning
// it. The second pass runs at the same clock time, and the parts go back to the buckets they came
// from.
TEST(Deposits, HeldWhileAQuarantineLastsThenReturnedOnAQuietPass) {
  ledgerRig rig;
  Controller& c = *rig.c;
  Account& a = rig.account("alice");
  a.Deposit = {.Gift = 1, .Purchased = 2, .Earned = 0.5, .Unlock = rig.now - base::kSecond};
  c.owners["n"] = "alice";
  c.quarantined["n"] = {.Reason = "spot checks"};
  c.Reap();
  EXPECT_DOUBLE_EQ(a.Deposit.Total(), 3.5);
  c.quarantined.clear();
  c.Reap();
  EXPECT_TRUE(a.Deposit.empty());
  EXPECT_DOUBLE_EQ(a.Gift, 1);
  EXPECT_DOUBLE_EQ(a.Purchased, 2);
  EXPECT_DOUBLE_EQ(a.Earned, 0.5);
  EXPECT_EQ(a.Log.back().Kind, "deposit");
  // The entry carries 0 credits because a returned deposit is the account's own money moving, not
  // income; the amount stands in the note.
  EXPECT_EQ(a.Log.back().Credits, 0);
  EXPECT_EQ(a.Log.back().Note, "3.5000 credits returned from the deposit");
  EXPECT_NE(rig.read(".accounts.jsonl").find("returned from the deposit"), std::string::npos);
}

// The penalty is 9 and the deposit holds 3 + 2 + 1 = 6, so 3 is left for the balance. That is
// empty, so the 3 becomes debt.
TEST(Deposits, PenaltyTakesTheDepositFirstThenTheBalance) {
  ledgerRig rig;
  Controller& c = *rig.c;
  Account& a = rig.account("alice");
  a.Deposit = {.Gift = 3, .Purchased = 2, .Earned = 1};
  // slashLocked is called directly here, so the test takes the mutex itself.
  std::lock_guard lock(c.mu);
  c.slashLocked(a, "0123456789abcdef", rig.now, 3);  // 3 x 3 = 9
  EXPECT_TRUE(a.Deposit.empty());
  EXPECT_DOUBLE_EQ(a.Owed, 3);
  EXPECT_DOUBLE_EQ(a.Log.back().Credits, -9);
  // The note cuts the node's name to its first twelve characters.
  EXPECT_EQ(a.Log.back().Note, "node 0123456789ab cheated: 6.0000 from the deposit, 3.0000 from the balance");
  const size_t entries = a.Log.size();
  c.slashLocked(a, "n", rig.now, 0);
  EXPECT_EQ(a.Log.size(), entries) << "nothing forfeited, no penalty";
}


// Locking 6 empties the gift credits (2) and takes 4 of the 5 purchased, which leaves the earned
// credit alone. The later steps build on this deposit: a withdrawal, a repeat of it, then a lock
// that cancels it.
TEST(Deposits, LockTakesGiftThenPurchasedAndWithdrawalIsDueAfterTheHoldAndADay) {
  ledgerRig rig;
  rig.c->EarnHold = base::kHour * 168;
  Account& a = rig.account("alice");
  a.Gift = 2;
  a.Purchased = 5;
  a.Earned = 1;
  auto w = rig.call("POST", "/v1/tenants/alice/deposit", R"({"credits":6})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"gift\":2,\"purchased\":4}\n");
  EXPECT_DOUBLE_EQ(a.Gift, 0);
  EXPECT_DOUBLE_EQ(a.Purchased, 1);
  EXPECT_DOUBLE_EQ(a.Earned, 1);
  EXPECT_EQ(a.Log.back().Kind, "deposit");
  EXPECT_EQ(a.Log.back().Note, "6.0000 credits locked as a deposit (now 6.0000)");
  EXPECT_NE(rig.read(".accounts.jsonl").find("locked as a deposit"), std::string::npos);

  w = rig.call("POST", "/v1/tenants/alice/deposit/withdraw");
  ASSERT_EQ(w.status(), 200) << w.body();
  // The hold of 168 hours is seven days, and the route adds one more day: eight.
  const base::Time due = rig.now + base::kHour * 24 * 8;
  EXPECT_EQ(nlohmann::json::parse(w.body())["unlock"], due.RFC3339());
  EXPECT_EQ(a.Log.back().Note, "withdrawal asked for; due " + due.RFC3339());
  const size_t entries = a.Log.size();
  // The clock moves so that a due time worked out afresh would differ from the first by an hour
  // and show up in the body.
  rig.now = rig.now + base::kHour;
  auto again = rig.call("POST", "/v1/tenants/alice/deposit/withdraw");
  EXPECT_EQ(again.body(), w.body()) << "a pending withdrawal keeps its due time";
  EXPECT_EQ(a.Log.size(), entries);

  // The half credit comes from the one purchased credit still free, which makes 4 + 0.5 = 4.5. The
  // body has no "unlock" once the time is cleared.
  w = rig.call("POST", "/v1/tenants/alice/deposit", R"({"credits":0.5})");
  EXPECT_EQ(w.body(), "{\"gift\":2,\"purchased\":4.5}\n") << "a lock cancels the withdrawal";
  EXPECT_TRUE(a.Deposit.Unlock.IsZero());
}

TEST(Deposits, AFailedSaveTakesTheLockBackSoTheRetryLocksOnce) {
  ledgerRig rig;
  Account& a = rig.account("alice");
  a.Purchased = 10;
  // This first lock must succeed: without a deposit the withdrawal below would answer 404 before
  // it reached a save.
  ASSERT_EQ(rig.call("POST", "/v1/tenants/alice/deposit", R"({"credits":1})").status(), 200);
  const std::string journal = rig.read(".accounts.jsonl");
  const std::string path = rig.c->StatePath;
  // The folder is made and then removed, so the state path points into a directory that does not
  // exist and the save fails.
  const std::string folder = rig.dir.Path("gone");
  ASSERT_TRUE(base::fs::MkdirAll(folder));
  rig.c->StatePath = folder + "/s.json";
  ASSERT_TRUE(base::fs::RemoveAll(folder));
  for (const char* target : {"/v1/tenants/alice/deposit", "/v1/tenants/alice/deposit/withdraw"}) {
    SCOPED_TRACE(target);
    auto w = rig.call("POST", target, R"({"credits":4})");
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.body(), "could not persist\n");
    EXPECT_DOUBLE_EQ(a.Purchased, 9);
    // Comparing the whole deposit also proves that the withdrawal's due time went back to zero.
    EXPECT_EQ(a.Deposit, (Deposit{.Purchased = 1}));
    EXPECT_EQ(a.Log.size(), 1u);
  }
  rig.c->StatePath = path;
  EXPECT_EQ(rig.read(".accounts.jsonl"), journal) << "no entry of an undone change reaches the journal";
  ASSERT_EQ(rig.call("POST", "/v1/tenants/alice/deposit", R"({"credits":4})").status(), 200);
  // One lock of 4 leaves 9 - 4 = 5 and a deposit of 1 + 4 = 5. Had the failed one stuck, a second
  // would have left 1 and 9.
  EXPECT_DOUBLE_EQ(a.Purchased, 5);
  EXPECT_DOUBLE_EQ(a.Deposit.Total(), 5);
}

// Bad amounts, unknown accounts, debt and too small a balance are refused before anything is
// changed or logged.
TEST(Deposits, RefusalsChangeNothing) {
  struct refusal {
    std::string target, body;
    int status;
    std::string message;
  };
  ledgerRig rig;
  rig.account("alice").Purchased = 5;
  rig.account("debtor").Purchased = 5;
  rig.account("debtor").Owed = 0.5;
  rig.account("idle");
  const std::string lock = "/v1/tenants/alice/deposit";
  // 1e13 is over the route's cap of 1e12, and 5.000001 is just over the balance of 5. The debtor
  // has 5 credits but owes 0.5, and any debt blocks a lock.
  for (const refusal& tc : std::vector<refusal>{
           {lock, R"({"credits":0})", 400, "need credits > 0"},
           {lock, R"({"credits":1e13})", 400, "need credits > 0"},
           {lock, "credits", 400, "need credits > 0"},
           {"/v1/tenants/nobody/deposit", R"({"credits":1})", 404, "no such account"},
           {"/v1/tenants/debtor/deposit", R"({"credits":1})", 402, "not enough credits to lock"},
           {lock, R"({"credits":5.000001})", 402, "not enough credits to lock"},
           {"/v1/tenants/idle/deposit/withdraw", "", 404, "no deposit"},
           {"/v1/tenants/nobody/deposit/withdraw", "", 404, "no deposit"},
       }) {
    SCOPED_TRACE(tc.target + " " + tc.body);
    auto w = rig.call("POST", tc.target, tc.body);
    EXPECT_EQ(w.status(), tc.status);
    EXPECT_EQ(w.body(), tc.message + "\n");
  }
  for (const auto& [tenant, a] : rig.c->accounts) {
    EXPECT_TRUE(a->Deposit.empty()) << tenant;
    EXPECT_TRUE(a->Log.empty()) << tenant;
  }
  // A refused request for an unknown tenant must not create its account.
  EXPECT_EQ(rig.c->accounts.count("nobody"), 0u);
  EXPECT_DOUBLE_EQ(rig.account("alice").Purchased, 5);
}

}  // namespace
}  // namespace garnock

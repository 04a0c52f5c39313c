// Deposits come back only when due and no node of the account is quarantined; the fraud
// penalty takes from the deposit first and leaves debt where the balance falls short.
#include <gtest/gtest.h>

#include "garnock/controller/controller.h"
#include "garnock/test_support/ledger_testing.h"

namespace garnock {
namespace {

using testing::ledgerRig;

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
  EXPECT_EQ(a.Log.back().Credits, 0);
  EXPECT_EQ(a.Log.back().Note, "3.5000 credits returned from the deposit");
  EXPECT_NE(rig.read(".accounts.jsonl").find("returned from the deposit"), std::string::npos);
}

TEST(Deposits, PenaltyTakesTheDepositFirstThenTheBalance) {
  ledgerRig rig;
  Controller& c = *rig.c;
  Account& a = rig.account("alice");
  a.Deposit = {.Gift = 3, .Purchased = 2, .Earned = 1};
  std::lock_guard lock(c.mu);
  c.slashLocked(a, "0123456789abcdef", rig.now, 3);  // 3 x 3 = 9
  EXPECT_TRUE(a.Deposit.empty());
  EXPECT_DOUBLE_EQ(a.Owed, 3);
  EXPECT_DOUBLE_EQ(a.Log.back().Credits, -9);
  EXPECT_EQ(a.Log.back().Note, "node 0123456789ab cheated: 6.0000 from the deposit, 3.0000 from the balance");
  const size_t entries = a.Log.size();
  c.slashLocked(a, "n", rig.now, 0);
  EXPECT_EQ(a.Log.size(), entries) << "nothing forfeited, no penalty";
}

}  // namespace
}  // namespace garnock

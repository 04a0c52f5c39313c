// Node earnings: held per node and day, released after the hold into the owner's account,
// frozen while the node is quarantined and forfeited once the fraud is confirmed.
#include "garnock/ledger/earnings.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "garnock/controller/controller.h"
#include "garnock/test_support/ledger_testing.h"

namespace garnock {
namespace {

using testing::ledgerRig;

// Long enough to show that log notes cut a node's name to twelve characters.
const std::string kNode = "0123456789abcdef0123456789abcdef";

// 5,000,000 input tokens at 2 credits per million: a charge of 10.
std::string usage(const std::string& id, const std::string& tenant, const std::string& node = kNode) {
  return R"([{"request_id":")" + id + R"(","tenant":")" + tenant + R"(","model":"m","input_tokens":5000000,"node_id":")" +
         node + R"("}])";
}

// Follows one charge through the routes: 10 credits at a share of 0.7 make 7, which are held, then
// paid and journaled.
TEST(Earnings, ChargedRequestIsHeldThenReleasedAsEarned) {
  ledgerRig rig;
  rig.account("alice");
  rig.account("bob").Purchased = 10;  // paid for, so nothing of it is spend-only
  ASSERT_EQ(rig.call("POST", "/v1/nodes/" + kNode + "/trust", R"({"trust":"volunteer","owner":"alice"})").status(), 204);
  ASSERT_EQ(rig.call("POST", "/v1/usage", usage("r1", "bob")).status(), 200);
  {
    auto w = rig.call("GET", "/v1/accounts/alice");
    auto j = nlohmann::json::parse(w.body());
    ASSERT_EQ(j["pending_earnings"].size(), 1u);
    EXPECT_DOUBLE_EQ(j["pending_earnings"][0]["credits"].get<double>(), 7);
  }
  const std::string day = dayOf(rig.now);
  // Exactly seven days later the earning is due, because a release time equal to now no longer
  // holds it.
  rig.now = rig.now + base::kHour * 24 * 7;
  rig.c->Reap();
  Account& a = rig.account("alice");
  EXPECT_TRUE(a.Pending.empty());
  EXPECT_DOUBLE_EQ(a.Earned, 7);
  ASSERT_FALSE(a.Log.empty());
  EXPECT_EQ(a.Log.back().Kind, "earned");
  EXPECT_DOUBLE_EQ(a.Log.back().Credits, 7);
  EXPECT_EQ(a.Log.back().Note, day + ", 1 requests served by node " + kNode.substr(0, 12));
  // Written once, after the save that holds it; a second pass has nothing to add.
  rig.c->Reap();
  const std::string journal = rig.read(".accounts.jsonl");
  // Splitting on the marker gives two pieces when it occurs exactly once.
  EXPECT_EQ(base::Split(journal, "\"kind\":\"earned\"").size(), 2u) << journal;
  EXPECT_DOUBLE_EQ(rig.c->nodeEarn[kNode].Credits, 7);
  EXPECT_EQ(rig.c->nodeEarn[kNode].Requests, 1);
}

// Of the 3 credits released, all go to the debt of 5, so 2 stays owed and nothing reaches Earned.
// The log entry still shows the full 3.
TEST(Earnings, ReleasePaysDebtFirst) {
  ledgerRig rig;
  Account& a = rig.account("alice");
  a.Owed = 5;
  a.Pending = {{.Node = kNode, .Day = "2026-01-01", .Credits = 3, .Requests = 1, .Release = rig.now}};
  {
    // The pass is called directly rather than through Reap, so the test must hold the mutex.
    std::lock_guard lock(rig.c->mu);
    EXPECT_TRUE(rig.c->releaseEarningsLocked(rig.now));
  }
  EXPECT_DOUBLE_EQ(a.Owed, 2);
  EXPECT_DOUBLE_EQ(a.Earned, 0);
  EXPECT_DOUBLE_EQ(a.Log.back().Credits, 3);
}

TEST(Earnings, SpendOnlyPartAndHolds) {
  // A quarter of the earning is spend-only (2 of 8), and so is a quarter of the 4 released.
  EXPECT_DOUBLE_EQ(spendOnlyPart(4, {.Credits = 8, .SpendOnly = 2}), 1);
  EXPECT_DOUBLE_EQ(spendOnlyPart(4, {.Credits = 1, .SpendOnly = 2}), 4) << "never more than the amount";
  EXPECT_DOUBLE_EQ(spendOnlyPart(4, {.Credits = 0, .SpendOnly = 2}), 0);
  EXPECT_DOUBLE_EQ(spendOnlyPart(0, {.Credits = 8, .SpendOnly = 2}), 0);
  const base::Duration day = base::kHour * 24;
  EXPECT_EQ(earnHoldFor({}, {}, ""), day * 7);
  // A configured hold of one day is raised to the 14-day floor for a premium class, while one of
  // 20 days stands.
  EXPECT_EQ(earnHoldFor({}, day, "confidential"), day * 14);
  EXPECT_EQ(earnHoldFor({}, day * 20, "secret"), day * 20);
  // A hold set for the class itself is taken as it is, even below that floor.
  EXPECT_EQ(earnHoldFor({{"secret", day * 3}}, day, "secret"), day * 3);
  EXPECT_EQ(earnHoldFor({{"secret", {}}}, day, "secret"), day * 14) << "a hold of 0 falls back";
}

// One charge and one release pass, with the state wanted after them. `setup` runs before the
// charge and may be null. An empty `lastKind` means that nothing may have been logged, and
// `frozen` is checked where one earning stays pending.
struct earnCase {
  std::string name;
  std::function<void(Controller&, Account& owner)> setup;
  std::string cls;
  double cost, spendOnly;
  base::Duration releaseAfter;  // when the pass runs, after the charge
  // Wanted afterwards:
  size_t pending;
  double earned, gift;
  std::string lastKind, noteEnd;
  bool frozen = false;
};

TEST(Earnings, Cases) {
  const base::Duration day = base::kHour * 24;
  // At a share of 0.7 a cost of 10 earns 7, and a spend-only cost of 5 makes 3.5 of that a gift.
  // The smallest cost earns 0.0000007, which rounds up to a millionth.
  const std::vector<earnCase> cases = {
      {"a millionth share rounds up", nullptr, "", 0.000001, 0, day * 7, 0, 0.000001, 0, "earned", "node 0123456789ab"},
      {"spend-only above the charge counts as the charge", nullptr, "", 10, 50, day * 7, 0, 0, 7, "earned",
       ": nothing to pay"},
      {"a negative spend-only cost counts as 0", nullptr, "", 10, -3, day * 7, 0, 7, 0, "earned", "node 0123456789ab"},
      {"half spend-only: gift then earned", nullptr, "", 10, 5, day * 7, 0, 3.5, 3.5, "earned", "node 0123456789ab"},
      {"the premium hold keeps it 14 days", nullptr, "confidential", 10, 0, day * 13, 1, 0, 0, "", ""},
      {"held while the ledger has not been read",
       [](Controller& c, Account&) { c.LedgerURL = "https://ledger.invalid"; }, "", 10, 0, day * 7, 1, 0, 0, "", ""},
      {"a fresh ledger read without receipts pays nothing",
       [](Controller& c, Account&) {
         // The ledger counts as read at the very moment the pass runs, so its age is zero and the
         // earning is settled. With no receipt matched, the verified sum is 0 and so is the pay.
         c.LedgerURL = "https://ledger.invalid";
         c.ledgerSynced = c.Now() + base::kHour * 24 * 7;
       },
       "", 10, 0, day * 7, 0, 0, 0, "earned", ": nothing to pay"},
      {"quarantine freezes",
       [](Controller& c, Account&) { c.quarantined[kNode] = {.Reason = "x"}; }, "", 10, 0, day * 7, 1, 0, 0, "", "",
       true},
      {"a confirmed quarantine forfeits, due or not",
       [](Controller& c, Account&) { c.quarantined[kNode] = {.Reason = "x", .Confirmed = true}; }, "", 10, 0, day, 0,
       0, 0, "forfeit", "failed spot checks (confirmed): 7.0000 credits of 2025-12-06 forfeited"},
  };
  for (const earnCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh rig per case keeps quarantines, ledger settings and balances from leaking into the
    // next.
    ledgerRig rig;
    Controller& c = *rig.c;
    Account& owner = rig.account("alice");
    c.owners[kNode] = "alice";
    if (tc.setup) tc.setup(c, owner);
    std::lock_guard lock(c.mu);
    Usage u;
    u.RequestID = "r1";
    u.Tenant = "bob";
    u.NodeID = kNode;
    c.earnLocked(rig.now, tc.cls, tc.cost, tc.spendOnly, u);
    // The pass gets its time as an argument; the rig's own clock stays at the time of the charge.
    c.releaseEarningsLocked(rig.now + tc.releaseAfter);
    EXPECT_EQ(owner.Pending.size(), tc.pending);
    EXPECT_DOUBLE_EQ(owner.Earned, tc.earned);
    EXPECT_DOUBLE_EQ(owner.Gift, tc.gift);
    if (!tc.lastKind.empty()) {
      ASSERT_FALSE(owner.Log.empty());
      EXPECT_EQ(owner.Log.back().Kind, tc.lastKind);
      // The wanted text may stand anywhere in the note, not just at its end.
      EXPECT_TRUE(owner.Log.back().Note.ends_with(tc.noteEnd) || owner.Log.back().Note.find(tc.noteEnd) != std::string::npos)
          << owner.Log.back().Note;
    } else {
      // An earning that is still held or frozen leaves no trace in the log.
      EXPECT_TRUE(owner.Log.empty());
    }
    if (tc.pending == 1) {
      EXPECT_EQ(owner.Pending[0].Frozen, tc.frozen);
    }
  }
}

// Three charges that must earn nothing: the owner's own usage, a cost of zero and a node without
// an owner.
TEST(Earnings, NothingEarnedFromOwnNodeOrWithoutOwnerOrCharge) {
  ledgerRig rig;
  Controller& c = *rig.c;
  c.owners[kNode] = "alice";
  std::lock_guard lock(c.mu);
  Usage u;
  u.NodeID = kNode;
  u.Tenant = "alice";
  c.earnLocked(rig.now, "", 10, 0, u);
  u.Tenant = "bob";
  c.earnLocked(rig.now, "", 0, 0, u);
  u.NodeID = "unowned";
  c.earnLocked(rig.now, "", 10, 0, u);
  EXPECT_TRUE(c.nodeDays.empty());
  // earnLocked returns before it looks up the owner's account, so none is created.
  EXPECT_FALSE(c.accounts.count("alice"));
}

// The first charge is held for 14 days and the second, an hour later, for seven. Both fall on one
// day, so they share an earning of 7 + 7 = 14 that keeps the first charge's release time.
TEST(Earnings, TwoChargesOneDayTakeTheLaterRelease) {
  ledgerRig rig;
  Controller& c = *rig.c;
  c.owners[kNode] = "alice";
  std::lock_guard lock(c.mu);
  Usage u;
  u.NodeID = kNode;
  u.Tenant = "bob";
  c.earnLocked(rig.now, "confidential", 10, 0, u);
  c.earnLocked(rig.now + base::kHour, "", 10, 0, u);
  Account& a = c.accountLocked("alice");
  ASSERT_EQ(a.Pending.size(), 1u);
  EXPECT_EQ(a.Pending[0].Release, rig.now + base::kHour * 24 * 14);
  EXPECT_EQ(a.Pending[0].Requests, 2);
  EXPECT_DOUBLE_EQ(a.Pending[0].Credits, 14);
  ASSERT_EQ(c.nodeDays[kNode].size(), 1u);
  EXPECT_DOUBLE_EQ(c.nodeDays[kNode][0].Credits, 14);
}

// Takes one earning through freezing, a repeated pass, thawing and payment, checking at each step
// whether the pass reports a change.
TEST(Earnings, LiftedQuarantineUnfreezes) {
  ledgerRig rig;
  Controller& c = *rig.c;
  Account& a = rig.account("alice");
  a.Pending = {{.Node = kNode, .Day = "2026-01-01", .Credits = 1, .Requests = 1, .Release = rig.now + base::kHour}};
  std::lock_guard lock(c.mu);
  // A default quarantine record is not confirmed, so the earning is frozen rather than forfeited.
  c.quarantined[kNode] = {};
  EXPECT_TRUE(c.releaseEarningsLocked(rig.now));
  EXPECT_TRUE(a.Pending[0].Frozen);
  EXPECT_FALSE(c.releaseEarningsLocked(rig.now)) << "frozen once";
  c.quarantined.clear();
  // The release is still an hour away, so this pass just clears the flag, which is a change to be
  // saved.
  EXPECT_TRUE(c.releaseEarningsLocked(rig.now));
  EXPECT_FALSE(a.Pending[0].Frozen);
  // The release time is now reached and the quarantine gone, so the one credit is paid.
  EXPECT_TRUE(c.releaseEarningsLocked(rig.now + base::kHour));
  EXPECT_DOUBLE_EQ(a.Earned, 1);
}

}  // namespace
}  // namespace garnock

// Merging accounts: what moves, what stays, every refusal, and a merge whose save failed.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "garnock/test_support/ledger_testing.h"

namespace garnock {
namespace {

using nlohmann::json;
using testing::ledgerRig;

// Gives ann something of each kind that a merge handles, with different amounts so that a mix-up
// would show. k2 starts out disabled, to check that it is not counted, and bob starts with 1
// earned so that adding can be told from overwriting.
struct mergeRig : ledgerRig {
  mergeRig() {
    // The route answers 404 unless this is switched on; the first check of the next test uses a
    // plain rig to show it.
    c->AccountMerge = true;
    Account& a = account("ann");
    a.Gift = 5;
    a.Purchased = 10;
    a.Earned = 20;
    a.Owed = 3;
    a.Pending = {Earning{.Node = "n1", .Day = "2025-12-05", .Credits = 1.5}};
    account("bob").Earned = 1;
    c->owners["n1"] = "ann";
    c->apiKeys["k1"] = APIKey{.ID = "k1", .Tenant = "ann"};
    c->apiKeys["k2"] = APIKey{.ID = "k2", .Tenant = "ann", .Disabled = true};
    c->recovery["ann"] = recoveryRecord{};
  }
  base::http::ResponseRecorder merge(const std::string& from, const std::string& to) {
    return call("POST", "/v1/accounts/merge", json{{"from", from}, {"to", to}}.dump());
  }
};

TEST(Merge, MovesCreditsNodesAndKeys) {
  ledgerRig off;
  EXPECT_EQ(off.call("POST", "/v1/accounts/merge", R"({"from":"a","to":"b"})").status(), 404) << "off by default";

  mergeRig rig;
  auto w = rig.merge("ann", "bob");
  ASSERT_EQ(w.status(), 200) << w.body();
  // Compares the whole object, so an unexpected field fails too. Only k1 is listed, as k2 was
  // disabled before.
  EXPECT_EQ(json::parse(w.body()), json::parse(R"({"from":"ann","to":"bob","earned":20,"purchased":10,"owed":3,
      "pending":1.5,"nodes":1,"keys":1,"key_ids":["k1"],"gift_left_behind":5})"));
  const Account& bob = rig.account("bob");
  // His own 1 plus the 20 from ann.
  EXPECT_EQ(bob.Earned, 21);
  EXPECT_EQ(bob.Purchased, 10);
  EXPECT_EQ(bob.Owed, 3);
  ASSERT_EQ(bob.Pending.size(), 1u);
  EXPECT_EQ(bob.Log.back().Kind, "merged-in");
  // 10 purchased and 20 earned less 3 owed; the 1.5 pending stays out of the figure and appears
  // only in the note.
  EXPECT_EQ(bob.Log.back().Credits, 27);
  EXPECT_EQ(bob.Log.back().Note, "merged from ann: 20.0000 earned, 10.0000 purchased, 3.0000 owed, 1.5000 pending, 1 nodes");
  const Account& ann = rig.account("ann");
  // The gift is not moved and not cleared either: it stays on the merged account.
  EXPECT_EQ(ann.Gift, 5);
  EXPECT_EQ(ann.Earned + ann.Purchased + ann.Owed, 0);
  EXPECT_EQ(ann.MergedInto, "bob");
  EXPECT_EQ(ann.Log.back().Kind, "merged-out");
  EXPECT_EQ(ann.Log.back().Credits, -27);
  EXPECT_EQ(rig.c->owners["n1"], "bob");
  EXPECT_TRUE(rig.c->apiKeys["k1"].Disabled);
  EXPECT_EQ(rig.c->recovery.count("ann"), 0u);

  // Usage charged to the merged name lands on the target.
  ASSERT_EQ(rig.call("POST", "/v1/usage", R"([{"request_id":"r1","tenant":"ann","model":"m","input_tokens":500000}])").status(),
            200);
  // The charge brings the purchased credits down from the 10 that came with the merge to 9.
  EXPECT_EQ(rig.account("bob").Purchased, 9);

  w = rig.merge("ann", "bob");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "this account was already merged into bob\n");
}

// Each case spoils one thing in an otherwise good merge, then checks that ann's record, her node
// and her active key are unchanged.
TEST(Merge, RefusalsChangeNothing) {
  struct Case {
    std::string name, from, to;
    std::function<void(mergeRig&)> setup;
    int status;
    std::string body;
  };
  auto none = [](mergeRig&) {};
  const std::string rule = "account names are 1-63 lowercase letters, digits, . _ -\n";
  const std::string system = "system and trial accounts cannot be merged\n";
  // The first cases concern names, which are checked before any lookup: try-x has no account here,
  // yet it gets 400 and not 404. 64 characters is one more than the rule allows.
  const std::vector<Case> cases = {
      {"upper case", "Ann", "bob", none, 400, rule},
      {"64 characters", "ann", std::string(64, 'b'), none, 400, rule},
      {"trial source", "try-x", "bob", none, 400, system},
      {"audit target", "ann", "audit7", none, 400, system},
      {"pool target", "ann", "webchat-pool", none, 400, system},
      {"itself", "ann", "ann", none, 400, "merging an account into itself\n"},
      {"no source", "zed", "bob", none, 404, "no such account to merge from\n"},
      {"no target", "ann", "zed", none, 404, "no such account to merge into\n"},
      {"claimed trial", "ann", "bob", [](mergeRig& r) { r.account("ann").ClaimedBy = "carl"; }, 409,
       "this trial account was claimed; it has nothing to merge\n"},
      {"merged target", "ann", "bob", [](mergeRig& r) { r.account("bob").MergedInto = "carl"; }, 409,
       "the target account was merged into carl\n"},
      {"approved payout of the target", "ann", "bob",
       [](mergeRig& r) { r.c->payouts["po-1"] = Payout{.ID = "po-1", .Tenant = "bob", .Status = "approved"}; }, 409,
       "an account has a payout that is still open; settle it first\n"},
      {"held for a payout", "ann", "bob", [](mergeRig& r) { r.account("ann").PayoutHold = 1; }, 409,
       "the source has credits held for a payout\n"},
      {"empty deposit with an unlock time", "ann", "bob",
       [](mergeRig& r) { r.account("ann").Deposit.Unlock = r.now; }, 409, "the source has a deposit; withdraw it first\n"},
      {"quarantined node of the target", "ann", "bob",
       [](mergeRig& r) {
         // The quarantine entry does not say whose node it is; the owner entry is what ties n2 to
         // bob, and without it the merge would go through.
         r.c->owners["n2"] = "bob";
         r.c->quarantined["n2"] = quarantine{};
       },
       409, "a node of one of the accounts is under suspicion\n"},
      {"frozen source earnings", "ann", "bob", [](mergeRig& r) { r.account("ann").Pending[0].Frozen = true; }, 409,
       "the source has frozen earnings\n"},
      {"frozen target earnings", "ann", "bob",
       [](mergeRig& r) { r.account("bob").Pending.push_back(Earning{.Credits = 1, .Frozen = true}); }, 409,
       "the target has frozen earnings\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    mergeRig rig;
    tc.setup(rig);
    // Taken after the setup, so that the change the case itself makes to ann does not count as a
    // difference.
    const std::string before = rig.account("ann").ToJSON().dump();
    auto w = rig.merge(tc.from, tc.to);
    EXPECT_EQ(w.status(), tc.status);
    EXPECT_EQ(w.body(), tc.body);
    EXPECT_EQ(rig.account("ann").ToJSON().dump(), before);
    EXPECT_EQ(rig.c->owners["n1"], "ann");
    EXPECT_FALSE(rig.c->apiKeys["k1"].Disabled);
  }

  // A paid payout does not block.
  mergeRig paid;
  // The same payout as in the refused case above apart from its status, so the status alone
  // decides.
  paid.c->payouts["po-1"] = Payout{.ID = "po-1", .Tenant = "bob", .Status = "paid"};
  EXPECT_EQ(paid.merge("ann", "bob").status(), 200);
}

TEST(Merge, TargetKnownOnlyByKeysAndFailedSave) {
  mergeRig rig;
  // dora has a key but no account record, so the merge has to make one, and a failed save has to
  // take it away again.
  rig.c->apiKeys["k3"] = APIKey{.ID = "k3", .Tenant = "dora"};
  // A save that fails takes the whole merge back, so the retry is not "already merged".
  const std::string kept = rig.c->StatePath;
  const std::string folder = rig.dir.Path("gone");
  ASSERT_TRUE(base::fs::MkdirAll(folder));
  rig.c->StatePath = folder + "/s.json";
  // With its folder gone, the state file cannot be written, which makes the save fail after the
  // merge has already been done in memory.
  ASSERT_TRUE(base::fs::RemoveAll(folder));
  const std::string before = rig.account("ann").ToJSON().dump();
  auto w = rig.merge("ann", "dora");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "could not persist\n");
  EXPECT_EQ(rig.account("ann").ToJSON().dump(), before);
  EXPECT_EQ(rig.c->owners["n1"], "ann");
  EXPECT_FALSE(rig.c->apiKeys["k1"].Disabled);
  // The merge erases the recovery record outright, so its return shows that the undo also restores
  // removed entries.
  EXPECT_EQ(rig.c->recovery.count("ann"), 1u);
  // The record made for the target during the merge must go as well; dora is again known only by
  // her key.
  EXPECT_EQ(rig.c->accounts.count("dora"), 0u);

  // With the old path back, the same request passes. That would fail with 409 if the merge mark on
  // ann had survived the undo.
  rig.c->StatePath = kept;
  w = rig.merge("ann", "dora");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(rig.account("dora").Earned, 20);
}

}  // namespace
}  // namespace garnock

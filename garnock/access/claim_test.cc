// Trial claims under a new name and folds into an existing account: what moves, what is
// marked, which keys stop, and the refusals.
#include <gtest/gtest.h>

#include "garnock/access/signup_testing.h"

namespace garnock {
namespace {

using testing::answer;
using testing::signupRig;

// Builds a /v1/claim body. The new name goes under "account", where a fold uses "to".
std::string claim(const std::string& from, const std::string& to) {
  return nlohmann::json{{"from", from}, {"account", to}}.dump();
}
std::string fold(const std::string& from, const std::string& to) {
  return nlohmann::json{{"from", from}, {"to", to}}.dump();
}

// Each case runs on a fresh rig, since a claim changes the trial for good and takes the name
// "alice".
TEST(Claims, MoveTheRoundedGiftAndRetireTheTrialsOwnKeys) {
  struct tc {
    double gift;
    int64_t rpm;
    double moved;
    int64_t newRPM;
  };
  // The first gift is rounded to six decimals and its rate of 10 is lifted to the floor of 30. A
  // gift of zero and one below zero both move nothing, and rates of 60 and 45, already above the
  // floor, carry over unchanged.
  for (const tc& t : std::vector<tc>{{12.3456789, 10, 12.345679, 30}, {0, 60, 0, 60}, {-1, 45, 0, 45}}) {
    SCOPED_TRACE(t.gift);
    signupRig rig;
    // The returned string is the key's ID, which serves below both as the grant's source and as
    // the index into apiKeys.
    const std::string key = rig.account("try-abc", t.gift, t.rpm);
    // A key delegated from the trial's own key: same tenant, but with a grant, so the claim must
    // pass it over.
    rig.c->apiKeys["deleg"] = APIKey{.ID = "deleg", .Tenant = "try-abc", .Grant = KeyGrant{.From = key}};
    answer a = rig.gw("POST", "/v1/claim", claim("try-abc", "alice"));
    ASSERT_EQ(a.status, 200) << a.body;
    auto got = a.json();
    EXPECT_EQ(got["account"], "alice");
    EXPECT_EQ(got["credits"], t.moved);
    EXPECT_EQ(got["rpm"], t.newRPM);
    EXPECT_TRUE(got["recovery_code"].get<std::string>().starts_with("rc-"));
    // Looks the new key up by the ID in the answer, which shows that the answer names a key that
    // is really stored.
    EXPECT_EQ(rig.c->apiKeys[got["key_id"]].Note, "claimed from a free trial");

    const Account& trial = *rig.c->accounts["try-abc"];
    const Account& alice = *rig.c->accounts["alice"];
    EXPECT_EQ(trial.Gift, 0);
    EXPECT_EQ(trial.ClaimedBy, "alice");
    EXPECT_EQ(alice.Gift, t.moved);
    EXPECT_TRUE(rig.c->apiKeys[key].Disabled);
    EXPECT_FALSE(rig.c->apiKeys["deleg"].Disabled) << "delegated keys stay as they are";
    // The same amount appears on both sides with opposite signs. When nothing moves, neither
    // account gets an entry, not even one of zero.
    if (t.moved > 0) {
      ASSERT_EQ(trial.Log.size(), 1u);
      ASSERT_EQ(alice.Log.size(), 1u);
      EXPECT_EQ(trial.Log[0].Kind, "gift");
      EXPECT_EQ(trial.Log[0].Credits, -t.moved);
      EXPECT_EQ(trial.Log[0].Note, "claimed by alice");
      EXPECT_EQ(alice.Log[0].Credits, t.moved);
      EXPECT_EQ(alice.Log[0].Note, "claimed from a free trial");
      // The entry names the gateway as its author, taken from the identity of the TLS connection
      // and not from the request body.
      EXPECT_EQ(alice.Log[0].By, rig.gateway.id);
    } else {
      EXPECT_TRUE(trial.Log.empty());
      EXPECT_TRUE(alice.Log.empty());
    }
    // Claimed once: its own keys are gone, so a second claim is told so.
    a = rig.gw("POST", "/v1/claim", claim("try-abc", "bob"));
    // "bob" is a free name, so the refusal can only come from the trial. It is a 409 and not a 404
    // because ClaimedBy is set.
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.body, "this trial account was already claimed\n");
  }
}

// One rig serves all the rows, which works because a refusal must leave nothing changed; the
// checks after the loop confirm it.
TEST(Claims, Refusals) {
  signupRig rig;
  rig.account("try-off", 1, 10);
  // Must run before the next accounts are made, so that only try-off loses its keys. It then
  // stands for a trial that has no usable key yet was never claimed.
  for (auto& [id, k] : rig.c->apiKeys) k.Disabled = true;
  rig.account("try-ok", 1, 10);
  rig.account("bob", 0, 10);
  const std::string name = "account: 1-63 lowercase letters, digits, . _ - (not starting with audit or try-)\n";
  struct tc {
    std::string path, body;
    int status;
    std::string answer;
  };
  // Each row passes the checks that come before the one it is meant to hit. The row from "bob" to
  // "carol" fails on its source, so the missing target is never looked at.
  for (const tc& t : std::vector<tc>{
           {"/v1/claim", claim("alice", "carol"), 400, "only a free trial account can be claimed\n"},
           {"/v1/claim", claim("try-ok", "auditor"), 400, name},
           {"/v1/claim", claim("try-ok", "try-2"), 400, name},
           {"/v1/claim", claim("try-off", "carol"), 404, "no such trial account\n"},
           {"/v1/claim", claim("try-none", "carol"), 404, "no such trial account\n"},
           {"/v1/claim", claim("try-ok", "bob"), 409, "account name taken\n"},
           {"/v1/claim", "{", 400, "bad request\n"},
           {"/v1/claim-into", fold("bob", "carol"), 400, "only a free trial account can be folded in this way\n"},
           {"/v1/claim-into", fold("try-ok", "try-off"), 400, "the target must be a full account\n"},
           {"/v1/claim-into", fold("try-none", "bob"), 404, "no such trial account\n"},
           {"/v1/claim-into", fold("try-ok", "nobody"), 404, "no such account\n"},
       }) {
    answer a = rig.gw("POST", t.path, t.body);
    EXPECT_EQ(a.status, t.status) << t.body;
    EXPECT_EQ(a.body, t.answer) << t.body;
  }
  // Neither a refused claim nor a refused fold may leave an empty record under the name it asked
  // for.
  EXPECT_EQ(rig.c->accounts.count("carol"), 0u);
  EXPECT_EQ(rig.c->accounts.count("nobody"), 0u);
  // try-ok was the source of several refused requests and must still be open to a claim.
  EXPECT_TRUE(rig.c->accounts["try-ok"]->ClaimedBy.empty());
}

TEST(Claims, FoldIntoAnExistingAccount) {
  signupRig rig;
  // The target exists only as the tenant of a key; it owes 2.
  rig.account("auditor", 0, 10);
  // The key stays behind, and that alone makes the tenant exist, so the fold has to create the
  // account record itself.
  rig.c->accounts.erase("auditor");
  // Only try-1 has a gift; the others start at zero, so their folds test the count and not the
  // amount.
  for (int i = 1; i <= 6; ++i) rig.account("try-" + std::to_string(i), i == 1 ? 5 : 0, 10);

  answer a = rig.gw("POST", "/v1/claim-into", fold("try-1", "auditor"));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"from":"try-1","to":"auditor","moved":5})"
                    "\n");
  a = rig.gw("POST", "/v1/claim-into", fold("try-1", "auditor"));
  EXPECT_EQ(a.body, "this trial account was already claimed\n");

  // Sets up a debt of 2 against a gift of 5: the credit clears the debt and leaves 3, while the
  // log keeps the whole 5.
  rig.c->accounts["auditor"]->Owed = 2;
  rig.c->accounts["auditor"]->Gift = 0;
  rig.c->accounts["try-2"]->Gift = 5;
  ASSERT_EQ(rig.gw("POST", "/v1/claim-into", fold("try-2", "auditor")).status, 200);
  const Account& target = *rig.c->accounts["auditor"];
  EXPECT_EQ(target.Owed, 0);
  EXPECT_EQ(target.Gift, 3);
  // One entry for each of the two folds that moved credits, try-1 and try-2.
  ASSERT_EQ(target.Log.size(), 2u);
  EXPECT_EQ(target.Log[1].Credits, 5);
  EXPECT_EQ(target.Log[1].Note, "folded in from a free trial");
  EXPECT_EQ(rig.c->accounts["try-2"]->Log.back().Note, "folded into auditor");
  for (const APIKey& k : rig.c->ownKeysLocked("try-2")) EXPECT_TRUE(k.Disabled);
  EXPECT_EQ(rig.c->ownKeysLocked("auditor").size(), 1u) << "a fold makes no key";

  // These three move nothing, yet they bring the count from 2 to 5, the limit.
  for (const char* t : {"try-3", "try-4", "try-5"}) {
    EXPECT_EQ(rig.gw("POST", "/v1/claim-into", fold(t, "auditor")).status, 200) << t;
  }
  a = rig.gw("POST", "/v1/claim-into", fold("try-6", "auditor"));
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.body, "this account has already taken in as many free trial accounts as allowed\n");
  EXPECT_EQ(target.TrialsAbsorbed, 5);

  // The account is still at its fold limit, so the 409 also shows that the merge check comes
  // before the limit check.
  rig.c->accounts["auditor"]->MergedInto = "main";
  a = rig.gw("POST", "/v1/claim-into", fold("try-6", "auditor"));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, "the target account was merged into main\n");
  // Two refused folds have left try-6 unclaimed.
  EXPECT_TRUE(rig.c->accounts["try-6"]->ClaimedBy.empty());
}

}  // namespace
}  // namespace garnock

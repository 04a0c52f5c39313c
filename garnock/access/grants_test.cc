// Delegated keys: made, listed and revoked by the gateway for a tenant; their budgets in
// the balances and their spending in their views.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "garnock/access/apikeys.h"
#include "garnock/access/signup_testing.h"

namespace garnock {
namespace {

using testing::answer;
using testing::signupRig;

// Exercises the delegated-key routes as the gateway would, on a signupRig with accounts made for
// the purpose. The tests compare the JSON answers with the APIKey records in the controller, since
// a grant must show up the same in both. They cover the limits on the body, the cap per tenant as
// time passes and keys are revoked, who may revoke what, and how charged usage reaches rooms and
// views. rig.now stands still unless a test moves it, so times can be compared as fixed strings.
const std::string kRefused = "need app (up to 60 characters), budget >= 0 and days 0-365\n";

answer grant(signupRig& rig, const nlohmann::json& body, const std::string& tenant = "alice") {
  return rig.gw("POST", "/v1/tenants/" + tenant + "/grants", body.dump());
}

TEST(Grants, MakeChecksItsBodyAndCopiesTheOwnKey) {
  signupRig rig;
  rig.account("bob", 0, 5);
  const std::string bobKey = rig.account("bob", 0, 5);
  const std::string own = rig.account("alice", 0, 40);
  // Class "internal" and rate 40 are set on alice's own key so that the checks below can tell
  // values copied from it.
  rig.c->apiKeys[own].Class = "internal";
  std::string euro;
  // The limit counts bytes: 21 euro signs of three bytes each make 63 and are refused, although
  // they are far fewer than 60 characters.
  for (int i = 0; i < 21; ++i) euro += "\u20ac";  // 63 bytes
  struct grantCase {
    std::string name;
    nlohmann::json body;
    int status;
  };
  // Limits are tried on both sides where that matters: 365 days pass and 366 fail, 60 bytes pass
  // and 63 fail.
  const std::vector<grantCase> cases = {
      {"days 0", {{"app", "a"}, {"days", 0}}, 200},
      {"days 365", {{"app", "a"}, {"days", 365}}, 200},
      {"days 366", {{"app", "a"}, {"days", 366}}, 400},
      {"days -1", {{"app", "a"}, {"days", -1}}, 400},
      {"60 letters", {{"app", std::string(60, 'x')}}, 200},
      {"63 bytes", {{"app", euro}}, 400},
      {"only spaces", {{"app", "   "}}, 400},
      {"negative budget", {{"app", "a"}, {"budget", -0.5}}, 400},
      {"budget over a billion", {{"app", "a"}, {"budget", 1e9 + 1}}, 400},
      {"budget 0", {{"app", "a"}, {"budget", 0}}, 200},
  };
  for (const grantCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    answer a = grant(rig, tc.body);
    ASSERT_EQ(a.status, tc.status) << a.body;
    if (tc.status != 200) {
      EXPECT_EQ(a.body, kRefused);
      continue;
    }
    auto got = a.json();
    EXPECT_EQ(got["account"], "alice");
    EXPECT_EQ(got["credits"], 0);
    EXPECT_EQ(got["class"], "internal") << "from the tenant's own key";
    EXPECT_EQ(got["rpm"], 40);
    const std::string id = got["key_id"];
    EXPECT_EQ(got["grant"]["id"], id);
    EXPECT_EQ(got["grant"]["spent"], 0);
    EXPECT_EQ(got["grant"]["created"], "2025-12-06T05:46:40Z");
    const int64_t days = tc.body.value("days", int64_t(0));
    if (days == 0) {
      EXPECT_FALSE(got["grant"].contains("expires"));
    } else {
      // Of the accepted cases, only "days 365" has an end, so one fixed date is enough. No 29
      // February lies between, so 365 days lead to the same day a year on.
      EXPECT_EQ(got["grant"]["expires"], "2026-12-06T05:46:40Z");
    }
    const APIKey& k = rig.c->apiKeys.at(id);
    // Ties the key text in the answer to the stored record, which keeps its hash.
    EXPECT_EQ(HashAPIKey(got["api_key"].get<std::string>()), k.Hash);
    EXPECT_EQ(k.Note, "delegated to " + tc.body["app"].get<std::string>());
    EXPECT_EQ(rig.c->keyRoomsLocked().count(id), 0u) << "no budget, no room";
  }
  // Broken JSON is refused before the fields are looked at, hence the different message.
  EXPECT_EQ(rig.gw("POST", "/v1/tenants/alice/grants", "{").body, "bad request\n");

  // "from" is kept for a key of the tenant's own only.
  const std::string mine = grant(rig, {{"app", " b "}, {"from", own}}).json()["key_id"];
  // A "from" that names bob's key does not fail the request; the grant is made and the field stays
  // empty, just as for the unknown ID below.
  const std::string theirs = grant(rig, {{"app", "c"}, {"from", bobKey}}).json()["key_id"];
  const std::string none = grant(rig, {{"app", "d"}, {"from", "nope"}}).json()["key_id"];
  EXPECT_EQ(rig.c->apiKeys[mine].Grant->From, own);
  EXPECT_EQ(rig.c->apiKeys[mine].Grant->App, "b") << "trimmed";
  EXPECT_EQ(rig.c->apiKeys[theirs].Grant->From, "");
  EXPECT_EQ(rig.c->apiKeys[none].Grant->From, "");

  // Nobody without an active own key can delegate; a delegated key is no own key.
  rig.c->apiKeys[own].Disabled = true;
  // Seven delegated keys of alice are still active here, four from the cases and three from the
  // "from" checks, yet none of them can stand in for the disabled own key.
  answer a = grant(rig, {{"app", "a"}});
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "no such account\n");
  EXPECT_EQ(grant(rig, {{"app", "a"}}, "carol").status, 404);
}

TEST(Grants, AtMostTwentyActiveUnexpiredPerTenant) {
  signupRig rig;
  rig.account("alice", 0, 10);
  rig.account("bob", 0, 10);
  std::vector<std::string> ids;
  ASSERT_EQ(grant(rig, {{"app", "short"}, {"days", 1}}).status, 200);
  // With the one-day key above, these 19 bring alice to the limit of 20.
  for (int i = 0; i < 19; ++i) ids.push_back(grant(rig, {{"app", "a"}}).json()["key_id"]);
  answer a = grant(rig, {{"app", "a"}});
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, "too many delegated keys; revoke one first\n");
  EXPECT_EQ(grant(rig, {{"app", "a"}}, "bob").status, 200) << "per tenant";

  // At exactly 24 hours the short key no longer counts. That frees one place, so the next grant
  // succeeds and the one after it is refused.
  rig.now = rig.now + base::kHour * 24;  // the first one's end
  ASSERT_EQ(grant(rig, {{"app", "a"}}).status, 200);
  EXPECT_EQ(grant(rig, {{"app", "a"}}).status, 409);
  ASSERT_EQ(rig.gw("POST", "/v1/tenants/alice/grants/" + ids[0] + "/revoke").status, 204);
  EXPECT_EQ(grant(rig, {{"app", "a"}}).status, 200);

  auto list = rig.gw("GET", "/v1/tenants/alice/grants").json();
  // 1 short key, 19 in the loop, 1 after the expiry and 1 after the revocation make 22.
  EXPECT_EQ(list.size(), 22u) << "expired and revoked ones are listed too";
  for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1]["id"], list[i]["id"]);
  size_t disabled = 0;
  // "disabled" is left out of the JSON when false, so the lookup needs a default.
  for (const auto& g : list) disabled += g.value("disabled", false) ? 1 : 0;
  EXPECT_EQ(disabled, 1u);
  EXPECT_EQ(rig.gw("GET", "/v1/tenants/carol/grants").body, "[]\n");
}

TEST(Grants, RevokeOnlyDelegatedKeysOfTheTenant) {
  signupRig rig;
  const std::string own = rig.account("alice", 0, 10);
  rig.account("bob", 0, 10);
  const std::string bobGrant = grant(rig, {{"app", "x"}}, "bob").json()["key_id"];
  const std::string id = grant(rig, {{"app", "x"}}).json()["key_id"];
  // Alice's own key, a grant of bob's and an ID that does not exist must be refused alike, and her
  // own key must stay enabled.
  for (const std::string& other : {own, bobGrant, std::string("nope")}) {
    answer a = rig.gw("POST", "/v1/tenants/alice/grants/" + other + "/revoke");
    EXPECT_EQ(a.status, 404) << other;
    EXPECT_EQ(a.body, "no such delegated key\n");
  }
  EXPECT_FALSE(rig.c->apiKeys[own].Disabled);
  // Revoking twice gives 204 both times and logs both times, which the count of 2 below relies on.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(rig.gw("POST", "/v1/tenants/alice/grants/" + id + "/revoke").status, 204);
  EXPECT_TRUE(rig.c->apiKeys[id].Disabled);
  EXPECT_EQ(rig.log.count("delegated key revoked tenant=alice key=" + id + " app=x"), 2);
}

// Spending through a delegated key is charged like any other and shows as its room and
// its "spent"; the key list carries the grant, and signing out the other keys keeps it.
TEST(Grants, SpendingShowsInRoomsAndViews) {
  signupRig rig;
  auto prices = std::make_shared<garnock::Prices>();
  // At 2 per million input tokens, the 6,250,000 tokens reported below cost 12.5. Against a budget
  // of 10 that leaves a room of -2.5: the usage is accepted and charged although it goes past the
  // budget.
  prices->Default.InPerM = 2;
  rig.c->Prices = prices;
  rig.account("alice", 0, 10);
  const std::string own = rig.account("alice", 50, 10);  // the gift is set by the last
  const std::string id = grant(rig, {{"app", "bot"}, {"budget", 10}}).json()["key_id"];
  EXPECT_EQ(rig.gw("GET", "/v1/balances").json()["key_rooms"][id], 10);

  answer a = rig.gw("POST", "/v1/usage",
                    nlohmann::json::array({{{"request_id", "r1"}, {"tenant", "alice"}, {"model", "m"},
                                            {"input_tokens", 6250000}, {"key_id", id}}})
                        .dump());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(rig.gw("GET", "/v1/balances").json()["key_rooms"][id], -2.5);
  auto list = rig.gw("GET", "/v1/tenants/alice/grants").json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["spent"], 12.5);
  EXPECT_EQ(list[0]["budget"], 10);

  nlohmann::json keyed;
  // The key list holds alice's own keys as well, so the delegated one is picked out by its ID.
  for (const auto& k : rig.gw("GET", "/v1/apikeys").json()) {
    if (k["id"] == id) keyed = k;
  }
  EXPECT_EQ(keyed["grant"]["app"], "bot");
  ASSERT_EQ(rig.gw("POST", "/v1/tenants/alice/apikeys/revoke-others", nlohmann::json{{"keep", own}}.dump()).status,
            200);
  EXPECT_FALSE(rig.c->apiKeys[id].Disabled);
  // The room must survive the sign-out too. There is one entry because own keys have no grant and
  // therefore no room.
  EXPECT_EQ(rig.gw("GET", "/v1/balances").json()["key_rooms"].size(), 1u);
}

}  // namespace
}  // namespace garnock

// Recovery codes: what a code looks like and where it never appears, its replacement, and
// what a recovery retires, keeps and hands out.
#include <regex>

#include <gtest/gtest.h>

#include "garnock/access/apikeys.h"
#include "garnock/access/signup_testing.h"

namespace garnock {
namespace {

using testing::answer;
using testing::signupRig;

// ASSERT macros need a void function, so a failure is recorded with EXPECT and an empty string
// returned; the body is parsed only on a 200.
std::string issue(signupRig& rig, const std::string& tenant) {
  answer a = rig.gw("POST", "/v1/tenants/" + tenant + "/recovery");
  EXPECT_EQ(a.status, 200) << a.body;
  return a.status == 200 ? a.json()["recovery_code"].get<std::string>() : "";
}

// Returns the answer unchecked, so that callers can test refusals as well as successes.
answer recover(signupRig& rig, const std::string& account, const std::string& code) {
  return rig.gw("POST", "/v1/recover", nlohmann::json{{"account", account}, {"code", code}}.dump());
}

TEST(RecoveryCodes, ShownOnceStoredAsHashReplacedOnRequest) {
  signupRig rig;
  const std::string key = rig.account("bob", 0, 60);
  answer a = rig.gw("POST", "/v1/tenants/bob/recovery");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json().size(), 1u);
  const std::string first = a.json()["recovery_code"];
  // The 16 random bytes become 32 hex digits behind the prefix.
  EXPECT_TRUE(std::regex_match(first, std::regex("rc-[0-9a-f]{32}"))) << first;

  auto saved = base::fs::ReadFile(rig.c->StatePath);
  ASSERT_TRUE(saved);
  auto state = nlohmann::json::parse(*saved);
  EXPECT_EQ(state["recovery"]["bob"]["hash"], HashAPIKey(first));
  EXPECT_EQ(state["recovery"]["bob"]["created"], "2025-12-06T05:46:40Z");
  EXPECT_TRUE(rig.log.has("recovery code replaced"));
  const std::string second = issue(rig, "bob");
  ASSERT_NE(second, first);
  // The search leaves out the "rc-" prefix, so the digits would be found even where they were
  // written without it.
  EXPECT_EQ(rig.files().find(first.substr(3)), std::string::npos);
  EXPECT_EQ(rig.files().find(second.substr(3)), std::string::npos);
  for (const std::string& line : rig.log.lines) {
    EXPECT_EQ(line.find(first.substr(3)), std::string::npos) << line;
    EXPECT_EQ(line.find(second.substr(3)), std::string::npos) << line;
  }

  // An account has one recovery record, and issuing the second code overwrote the hash of the
  // first.
  EXPECT_EQ(recover(rig, "bob", first).status, 401) << "replaced";
  EXPECT_EQ(recover(rig, "bob", second).status, 200);

  // Only own keys make an account here: one left with a delegated key has none.
  rig.c->apiKeys["deleg"] = APIKey{.ID = "deleg", .Tenant = "carol", .Grant = KeyGrant{.From = key}};
  for (const char* tenant : {"nobody", "carol"}) {
    a = rig.gw("POST", std::string("/v1/tenants/") + tenant + "/recovery");
    EXPECT_EQ(a.status, 404) << tenant;
    EXPECT_EQ(a.body, "no such account\n");
  }
  // The 404 is given before a code is made, so no record is left behind.
  EXPECT_FALSE(rig.c->recovery.count("carol"));
}

TEST(RecoveryCodes, RefusalsAndWhatTheyKeep) {
  struct tc {
    std::string name;
    std::string body;  // "<code>" stands for bob's code
    int status;
    std::string answer;
  };
  const std::vector<tc> cases = {
      {"wrong code", R"({"account":"bob","code":"rc-00000000000000000000000000000000"})", 401,
       "invalid account or recovery code\n"},
      {"no record", R"({"account":"dave","code":"<code>"})", 401, "invalid account or recovery code\n"},
      {"unknown name", R"({"account":"zed","code":"<code>"})", 401, "invalid account or recovery code\n"},
      {"bad name", R"({"account":"Bob","code":"<code>"})", 400, "account: 1-63 lowercase letters, digits, . _ -\n"},
      {"not JSON", "{", 400, "bad request\n"},
  };
  for (const tc& t : cases) {
    SCOPED_TRACE(t.name);
    signupRig rig;
    rig.account("bob", 0, 60);
    rig.account("dave", 0, 60);
    // Only bob gets a code. In the cases for dave and zed it is a real code sent with another
    // name, and they must get the same 401 text as a wrong code, so the answer does not tell which
    // names exist.
    const std::string code = issue(rig, "bob");
    const std::string before = rig.memory();
    std::string body = t.body;
    if (auto at = body.find("<code>"); at != std::string::npos) body.replace(at, 6, code);
    answer a = rig.gw("POST", "/v1/recover", body);
    EXPECT_EQ(a.status, t.status);
    EXPECT_EQ(a.body, t.answer);
    EXPECT_EQ(rig.memory(), before);
    // Requests with a bad name or body are turned away with 400 before the code is compared, so
    // they log no refusal.
    EXPECT_EQ(rig.log.has("account recovery refused"), t.status == 401);
    EXPECT_EQ(recover(rig, "bob", code).status, 200) << "the code still works";
  }

  // A right code for an account whose own keys are all gone: 404, and the code stays.
  signupRig rig;
  const std::string key = rig.account("bob", 0, 60);
  const std::string code = issue(rig, "bob");
  // The recovery record outlives the key. The code therefore matches, and the missing own keys
  // give a 404 where a wrong code would give a 401.
  rig.c->apiKeys.erase(key);
  answer a = recover(rig, "bob", code);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "no such account\n");
  // A new own key under the same name is enough for the kept code to work again.
  rig.account("bob", 0, 60);
  EXPECT_EQ(recover(rig, "bob", code).status, 200);
}

TEST(RecoveryCodes, RecoveryRetiresEveryOwnKeyAndHandsOutTheNext) {
  signupRig rig;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(rig.account("bob", 5, 60));
  // Recovery walks the own keys by ID and copies class and rpm from the first, so the test needs
  // the same order to know which key that is.
  std::sort(ids.begin(), ids.end());
  auto& keys = rig.c->apiKeys;
  // A key that is already off still passes on its class and rpm, but is not listed as revoked.
  keys[ids[0]].Disabled = true;  // A: the lowest ID, its class and rpm carry over
  keys[ids[0]].Class = "confidential";
  keys[ids[0]].RPM = 77;
  // Its parent, ids[1], is among the keys retired below.
  keys["deleg"] = APIKey{.ID = "deleg", .Tenant = "bob", .Grant = KeyGrant{.From = ids[1]}};
  const std::string code = issue(rig, "bob");

  // Pasted with a trailing line feed and spaces.
  answer a = recover(rig, "bob", code + "\n  ");
  ASSERT_EQ(a.status, 200) << a.body;
  auto got = a.json();
  std::vector<std::string> order;
  // ordered_json keeps the order of the answer's text; the plain json type used for got sorts its
  // keys and would hide it.
  const auto ordered = nlohmann::ordered_json::parse(a.body);
  for (const auto& [k, v] : ordered.items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"account", "key_id", "api_key", "credits", "key_hash", "class", "rpm",
                                             "recovery_code", "revoked_keys"}));
  EXPECT_EQ(got["account"], "bob");
  EXPECT_EQ(got["credits"], 0);
  EXPECT_EQ(got["class"], "confidential");
  EXPECT_EQ(got["rpm"], 77);
  EXPECT_EQ(got["revoked_keys"], nlohmann::json::array({ids[1], ids[2]}));
  const std::string newKey = got["key_id"];
  EXPECT_EQ(keys[newKey].Note, "recovered");
  EXPECT_EQ(got["key_hash"], HashAPIKey(got["api_key"].get<std::string>()));
  for (const std::string& id : ids) EXPECT_TRUE(keys[id].Disabled) << id;
  EXPECT_FALSE(keys["deleg"].Disabled) << "delegated keys stay";
  EXPECT_TRUE(rig.log.has("account recovered"));
  // Counts the keys this recovery switched off: three own keys less the one that was off before.
  EXPECT_TRUE(rig.log.has("retired=2"));

  // The old code is spent; the new one works, and with nothing else active it retires
  // only the key it made.
  EXPECT_EQ(recover(rig, "bob", code).status, 401);
  const std::string next = got["recovery_code"];
  ASSERT_NE(next, code);
  // Now every own key of bob is off. Recovery needs own keys to exist, not to be active, so it
  // still succeeds, and the list is an empty array, not a missing field.
  keys[newKey].Disabled = true;
  a = recover(rig, "bob", next);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["revoked_keys"], nlohmann::json::array());
  const std::string latest = a.json()["key_id"];

  // A charge through the newest key lands on the account as before.
  auto prices = std::make_shared<Prices>();
  // At 2 per million input tokens, the million tokens charged below cost 2: the gift of 5 falls to
  // 3, and the newest key has spent 2.
  prices->Default.InPerM = 2;
  rig.c->Prices = prices;
  a = rig.gw("POST", "/v1/usage",
             R"([{"request_id":"r1","tenant":"bob","model":"m","input_tokens":1000000,"key_id":")" + latest + "\"}]");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(rig.c->accounts["bob"]->Gift, 3);
  EXPECT_EQ(rig.c->keySpent[latest], 2);
}

}  // namespace
}  // namespace garnock

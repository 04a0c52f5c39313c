// API keys: the operator's issue, list and disable routes and the tenant's own key routes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "garnock/test_support/ledger_testing.h"

namespace garnock {
namespace {

using testing::ledgerRig;

TEST(APIKeys, IssuedOnceAndListedByHashWithEffectiveLimits) {
  ledgerRig rig;
  rig.c->DefaultLimits = TenantLimits{.TPM = 500, .TPD = 0};
  auto w = rig.call("POST", "/v1/apikeys", R"({"tenant":"bob","class":"public","rpm":60})");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto issued = nlohmann::json::parse(w.body());
  const std::string key = issued["key"], id = issued["id"];
  // Seven characters of "sk-tam-" and 64 hex digits.
  ASSERT_EQ(key.size(), 71u);
  EXPECT_TRUE(key.starts_with("sk-tam-"));
  EXPECT_TRUE(rig.c->accounts.empty()) << "no account is made";

  auto list = nlohmann::json::parse(rig.call("GET", "/v1/apikeys").body());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  // The ID is the first 12 digits of the hash, so the two can be checked against each other.
  EXPECT_EQ(list[0]["hash"].get<std::string>().substr(0, 12), id);
  EXPECT_EQ(list[0]["rpm"], 60);
  EXPECT_EQ(list[0]["tpm"], 500) << "the default for a tenant without its own";
  // Neither the tenant nor the defaults set a TPD, and a figure of zero is left out of the row.
  EXPECT_FALSE(list[0].contains("tpd"));
  // The tenant's 30 must now win over the 60 the key was issued with, and its TPD of 9 over the
  // default of 0.
  rig.c->limits["bob"] = TenantLimits{.RPM = 30, .TPD = 9};
  list = nlohmann::json::parse(rig.call("GET", "/v1/apikeys").body());
  EXPECT_EQ(list[0]["rpm"], 30);
  EXPECT_EQ(list[0]["tpd"], 9);

  for (const std::string& text : {rig.call("GET", "/v1/apikeys").body(), rig.read(""),
                                  rig.call("GET", "/v1/tenants/bob/apikeys").body()}) {
    EXPECT_EQ(text.find(key), std::string::npos);
    // The first seven characters are cut off here, so the secret digits are also noticed if they
    // appear without their prefix.
    EXPECT_EQ(text.find(key.substr(7)), std::string::npos);
  }

  // Disabling is repeatable: the second call finds the key already disabled and answers 204 as
  // well.
  EXPECT_EQ(rig.call("POST", "/v1/apikeys/" + id + "/disable").status(), 204);
  EXPECT_EQ(rig.call("POST", "/v1/apikeys/" + id + "/disable").status(), 204) << "again";
  EXPECT_EQ(rig.call("POST", "/v1/apikeys/nope/disable").body(), "no such key\n");
  EXPECT_TRUE(rig.c->apiKeys[id].Disabled);
}

TEST(APIKeys, OperatorIssueRefusals) {
  struct issueCase {
    std::string body;
    int status;
    std::string answer;  // empty: accepted
  };
  // The longest tenant name accepted; the case that adds one more "a" makes 64 characters and is
  // refused.
  const std::string t63(63, 'a');
  const std::vector<issueCase> cases = {
      {R"({"tenant":"bob","class":"public","rpm":100000})", 200, ""},
      {R"({"tenant":"bob","class":"secret","rpm":0})", 200, ""},
      {R"({"tenant":")" + t63 + R"(","class":"public","rpm":1})", 200, ""},
      {R"({"tenant":"bob","class":"public","rpm":100001})", 400, "rpm out of range\n"},
      {R"({"tenant":"bob","class":"public","rpm":-1})", 400, "rpm out of range\n"},
      {R"({"tenant":")" + t63 + R"(a","class":"public","rpm":1})", 400, "tenant: lowercase letters, digits, . _ -\n"},
      {R"({"tenant":"Bob","class":"public","rpm":1})", 400, "tenant: lowercase letters, digits, . _ -\n"},
      {R"({"tenant":"bob","class":"top","rpm":1})", 400, "class must be public, internal, confidential or secret\n"},
      {R"(["bob"])", 400, "bad request\n"},
  };
  ledgerRig rig;
  for (const issueCase& tc : cases) {
    SCOPED_TRACE(tc.body);
    auto w = rig.call("POST", "/v1/apikeys", tc.body);
    EXPECT_EQ(w.status(), tc.status);
    if (!tc.answer.empty()) {
      EXPECT_EQ(w.body(), tc.answer);
    }
  }
  // One key for each of the three accepted cases; a refused request adds none.
  EXPECT_EQ(rig.c->apiKeys.size(), 3u);

  // A key that could not be saved is neither shown nor kept.
  const std::string folder = rig.dir.Path("gone");
  // Nothing here creates the folder, so writing the state file fails and the route has to undo the
  // insert.
  rig.c->StatePath = folder + "/s.json";
  auto w = rig.call("POST", "/v1/apikeys", R"({"tenant":"bob","class":"public","rpm":1})");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "could not persist key\n");
  // Still three: the new key was erased from the map again.
  EXPECT_EQ(rig.c->apiKeys.size(), 3u);
}

TEST(APIKeys, TenantKeyRoutes) {
  ledgerRig rig;
  auto issue = [&](const std::string& tenant) {
    return nlohmann::json::parse(
        rig.call("POST", "/v1/apikeys", R"({"tenant":")" + tenant + R"(","class":"internal","rpm":7})").body())["id"]
        .get<std::string>();
  };
  // No key or account carries the name yet. Once a key has been issued to bob, the same route
  // accepts him, although no account was made.
  EXPECT_EQ(rig.call("POST", "/v1/tenants/bob/apikeys", "{}").body(), "no such account\n");
  const std::string first = issue("bob");
  const std::string foreign = issue("eve");
  // Put straight into the map, because the issue route makes keys without a grant.
  rig.c->apiKeys["deleg"] = APIKey{.ID = "deleg", .Tenant = "bob", .Grant = KeyGrant{.From = first}};

  // 100 code points of three bytes each are a note that fits; 101 are not.
  std::string note;
  for (int i = 0; i < 100; ++i) note += "\u5b57";
  // With the three blanks around it the note has 103 code points, so it passes only if it is
  // trimmed before it is measured.
  auto w = rig.call("POST", "/v1/tenants/bob/apikeys", R"({"note":"  )" + note + R"( "})");
  ASSERT_EQ(w.status(), 200) << w.body();
  auto added = nlohmann::json::parse(w.body());
  EXPECT_EQ(added["account"], "bob");
  // The request names neither class nor rpm; the answer shows the values of the key issued to bob
  // before.
  EXPECT_EQ(added["class"], "internal");
  EXPECT_EQ(added["rpm"], 7);
  EXPECT_EQ(added["credits"], 0);
  const std::string second = added["key_id"];
  EXPECT_EQ(rig.c->apiKeys[second].Note, note);
  EXPECT_EQ(rig.call("POST", "/v1/tenants/bob/apikeys", R"({"note":")" + note + "x\"}").body(), "note too long\n");
  EXPECT_EQ(rig.call("POST", "/v1/tenants/bob/apikeys/" + first + "/note", R"({"note":")" + note + "x\"}").body(),
            "note too long\n");

  auto list = nlohmann::json::parse(rig.call("GET", "/v1/tenants/bob/apikeys").body());
  // The first key, the added one and the delegated one; eve's key must not appear.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[0]["id"] < list[1]["id"] && list[1]["id"] < list[2]["id"]) << "in ID order";
  // The field is left out for keys that are not delegated, so a missing one reads as false.
  for (const auto& row : list) EXPECT_EQ(row.value("delegated", false), row["id"] == "deleg") << row.dump();

  struct step {
    std::string name, method, path, body;
    int status;
    std::string answer;
  };
  const std::string base = "/v1/tenants/bob/apikeys/";
  // The steps share one rig and depend on their order. Keeping the first key disables the second,
  // so the repeated call has nothing to revoke and the second can no longer be the one to keep.
  // The first is then the last active key of bob's own and cannot be disabled, even though the
  // delegated key is still active at that point. Disabling that one is allowed, since it does not
  // count towards the rule.
  const std::vector<step> steps = {
      {"another tenant's key", "POST", base + foreign + "/disable", "", 404, "no such key\n"},
      {"rename a delegated key", "POST", base + "deleg/note", R"({"note":"x"})", 404, "no such key\n"},
      {"rename", "POST", base + first + "/note", R"({"note":" laptop "})", 204, ""},
      {"keep a delegated key", "POST", base + "revoke-others", R"({"keep":"deleg"})", 404, "no such active key\n"},
      {"keep nothing", "POST", base + "revoke-others", R"({"keep":""})", 400, "send JSON {\"keep\": key id}\n"},
      {"sign out the others", "POST", base + "revoke-others", R"({"keep":")" + first + R"("})", 200,
       "{\"revoked\":[\"" + second + "\"]}\n"},
      {"nothing left to sign out", "POST", base + "revoke-others", R"({"keep":")" + first + R"("})", 200,
       "{\"revoked\":[]}\n"},
      {"keep a disabled key", "POST", base + "revoke-others", R"({"keep":")" + second + R"("})", 404,
       "no such active key\n"},
      {"the last active key", "POST", base + first + "/disable", "", 409, "this is the account's last active key\n"},
      {"a disabled key again", "POST", base + second + "/disable", "", 204, ""},
      {"a delegated key always", "POST", base + "deleg/disable", "", 204, ""},
  };
  for (const step& s : steps) {
    // Names the step in a failure message, as all of them share the same two checks.
    SCOPED_TRACE(s.name);
    auto got = rig.call(s.method, s.path, s.body);
    EXPECT_EQ(got.status(), s.status);
    EXPECT_EQ(got.body(), s.answer);
  }
  // The blanks around " laptop " were trimmed before the note was stored.
  EXPECT_EQ(rig.c->apiKeys[first].Note, "laptop");
  EXPECT_TRUE(rig.c->apiKeys["deleg"].Disabled);
  EXPECT_FALSE(rig.c->apiKeys[first].Disabled);

  // Ten active own keys are the most, whatever the delegated ones.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(rig.call("POST", "/v1/tenants/bob/apikeys", "").status(), 200);
  // The first key and the nine new ones make ten. The disabled second key does not count, or the
  // ninth call would have been refused.
  rig.c->apiKeys["deleg2"] = APIKey{.ID = "deleg2", .Tenant = "bob", .Grant = KeyGrant{}};
  w = rig.call("POST", "/v1/tenants/bob/apikeys", "");
  // The limit answers 409, as the rule about the last active key does; the body tells them apart.
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "too many keys; disable one first\n");
}

}  // namespace
}  // namespace garnock

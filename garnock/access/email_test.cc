// E-mail codes and key rotation: the address's one form, the 60-second and 600-second
// rules, the five wrong tries, and which keys a rotation retires.
#include "garnock/access/email.h"

#include <gtest/gtest.h>

#include "garnock/access/signup_testing.h"

namespace garnock {
namespace {

using testing::answer;
using testing::signupRig;

// Drives the e-mail code and key rotation routes through a signupRig, then checks both the HTTP
// answers and the controller's own maps. A test asks for a code, moves rig.now by hand where a
// time limit matters, and spends the code on a rotation. The plain code has to be taken from the
// answer, because the saved state holds a digest of it. When no code comes back, the helper
// records the failure and returns an empty string, so the test runs on to its own checks.
std::string askCode(signupRig& rig, const std::string& email) {
  answer a = rig.gw("POST", "/v1/email/code", nlohmann::json{{"email", email}}.dump());
  EXPECT_EQ(a.status, 200) << a.body;
  return a.status == 200 ? a.json()["code"].get<std::string>() : "";
}

// Leaves "device" out of the body when it is empty, so the default case sends a request without
// that field rather than one with an empty value.
answer rotate(signupRig& rig, const std::string& email, const std::string& code, const std::string& device = "") {
  nlohmann::json body = {{"email", email}, {"code", code}};
  if (!device.empty()) body["device"] = device;
  return rig.gw("POST", "/v1/key/rotate", body.dump());
}

TEST(EmailCodes, AddressesAndTheirCodes) {
  signupRig rig;
  const std::string domain = "@example.com";
  // The domain part has 12 characters, so 242 letters go before it and the whole is exactly 254,
  // the longest form accepted. One more "a" in the loop below makes 255, which must be refused.
  const std::string at254 = std::string(254 - domain.size(), 'a') + domain;
  EXPECT_EQ(normalizeEmail("  Alice@Example.ORG "), "alice@example.org");
  EXPECT_EQ(normalizeEmail(at254), at254);
  for (const std::string& bad : {std::string("Alice <alice@example.org>"), "a" + at254, std::string("nobody")}) {
    answer a = rig.gw("POST", "/v1/email/code", nlohmann::json{{"email", bad}}.dump());
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.body, "need a valid e-mail address\n");
  }

  const std::string first = askCode(rig, "  Alice@Example.ORG ");
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first.find_first_not_of("0123456789"), std::string::npos);
  // The request was spelled with capitals and blanks, yet the entry must be found under the normal
  // form; otherwise one address could hold several codes.
  ASSERT_TRUE(rig.c->emailCodes.count("alice@example.org"));
  EXPECT_EQ(rig.c->emailCodes["alice@example.org"].Expires, rig.now + base::kSecond * 600);
  // The quotes around the code matter: six digits could turn up by chance inside a digest or a
  // longer number.
  EXPECT_EQ(rig.files().find("\"" + first + "\""), std::string::npos) << "only the digest is saved";

  // At 59 seconds the second request is refused; one second later, at exactly 60, it is accepted.
  rig.now = rig.now + base::kSecond * 59;
  answer a = rig.gw("POST", "/v1/email/code", R"({"email":"alice@example.org"})");
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(a.body, "a code was sent a moment ago; wait a minute\n");
  rig.now = rig.now + base::kSecond;
  std::string second = askCode(rig, "alice@example.org");
  // A repeated draw would make the "first is wrong" check below fail. Each new draw needs another
  // 60 seconds on the clock, or the request is answered 429.
  while (second == first) {  // one draw in a million
    rig.now = rig.now + base::kSecond * 60;
    second = askCode(rig, "alice@example.org");
  }
  {
    // The direct call needs mu held by the caller; the block lets it go before the next request is
    // sent.
    std::lock_guard lock(rig.c->mu);
    EXPECT_EQ(rig.c->checkEmailCodeLocked("alice@example.org", first).error().message(), "the code is wrong");
    // The blank and the newline around the code must not make it wrong.
    EXPECT_TRUE(rig.c->checkEmailCodeLocked("alice@example.org", " " + second + "\n")) << "replaced, then used";
  }

  // Five wrong tries, then even the right code is refused; a code past its 600 s expires.
  const std::string code = askCode(rig, "bob@example.org");
  // Picks a code that is certain to differ from the drawn one, even when that happens to be
  // 000000.
  const std::string wrong = code == "000000" ? "000001" : "000000";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rotate(rig, "bob@example.org", wrong).body, "the code is wrong\n") << i;
  EXPECT_EQ(rig.c->emailCodes["bob@example.org"].Tries, 5);
  a = rotate(rig, "bob@example.org", code);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "too many wrong codes; ask for a new one\n");
  const std::string late = askCode(rig, "carol@example.org");
  rig.now = rig.now + base::kSecond * 601;
  EXPECT_EQ(rotate(rig, "carol@example.org", late).body, "the code has expired; ask for a new one\n");
  // The next request prunes every expired code.
  (void)askCode(rig, "dave@example.org");
  // Bob's code was made at the same rig.now as Carol's, so at 601 seconds it has expired too and
  // goes in the same sweep, used-up tries included.
  EXPECT_EQ(rig.c->emailCodes.count("carol@example.org"), 0u);
  EXPECT_EQ(rig.c->emailCodes.count("bob@example.org"), 0u);
}

TEST(EmailCodes, RotationRetiresTheTouchedKeys) {
  const std::string device = std::string(32, 'a'), other = std::string(40, 'b');
  struct tc {
    std::string name;
    std::string device;  // sent with the rotation
    int64_t lastRPM;     // of the last active touched key
    int64_t newRPM;
  };
  // An old rate of 10 comes out as 30 while 120 stays 120: a slow key is raised and a fast one is
  // not lowered. "ABC" is too short and in upper case, so it is no device ID and the rotation
  // touches the same keys as with no device at all.
  for (const tc& t : std::vector<tc>{{"every key", "", 10, 30},
                                     {"every key, fast", "", 120, 120},
                                     {"one device", device, 120, 120},
                                     {"not a device ID", "ABC", 10, 30}}) {
    SCOPED_TRACE(t.name);
    signupRig rig;
    rig.c->emails["alice@example.org"] = "alice";
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(rig.account("alice", 0, 0));
    // Sorting ties the indexes to key order, so that the last touched key and the order of
    // "revoked_keys" are known in advance.
    std::sort(ids.begin(), ids.end());
    auto& keys = rig.c->apiKeys;
    keys[ids[0]].Disabled = true;  // retired already
    keys[ids[0]].Device = deviceBinding(device);
    keys[ids[1]].Device = deviceBinding(device);
    keys[ids[1]].Name = "laptop";
    // The rate is set on ids[1] and on ids[3] because each is the last touched key in one kind of
    // case: ids[1] when a device is named, ids[3] when the rotation covers the whole account.
    keys[ids[1]].RPM = t.lastRPM;
    keys[ids[2]].Device = deviceBinding(other);
    keys[ids[3]].RPM = t.lastRPM;
    keys["deleg"] = APIKey{.ID = "deleg", .Tenant = "alice", .Grant = KeyGrant{.From = ids[3]}};

    answer a = rotate(rig, "alice@example.org", askCode(rig, "alice@example.org"), t.device);
    ASSERT_EQ(a.status, 200) << a.body;
    auto got = a.json();
    EXPECT_EQ(got["account"], "alice");
    EXPECT_EQ(got["credits"], 0);
    EXPECT_EQ(got["rpm"], t.newRPM);
    EXPECT_FALSE(got.contains("recovery_code"));
    const APIKey& made = keys[got["key_id"]];
    EXPECT_EQ(made.Note, "key changed with e-mail code");
    EXPECT_FALSE(keys["deleg"].Disabled) << "delegated keys stay";
    if (t.device == device) {
      // ids[0] is bound to the same device but was disabled beforehand, so it is not reported as
      // revoked by this rotation.
      EXPECT_EQ(got["revoked_keys"], nlohmann::json::array({ids[1]}));
      EXPECT_EQ(made.Device, deviceBinding(device));
      EXPECT_EQ(made.Name, "laptop");
      EXPECT_FALSE(keys[ids[2]].Disabled);
      EXPECT_FALSE(keys[ids[3]].Disabled);
    } else {
      EXPECT_EQ(got["revoked_keys"], nlohmann::json::array({ids[1], ids[2], ids[3]}));
      EXPECT_TRUE(made.Device.empty());
      for (const std::string& id : ids) EXPECT_TRUE(keys[id].Disabled);
    }
    // Used up: the same code does not rotate twice.
    EXPECT_EQ(rotate(rig, "alice@example.org", "000000").status, 403);
  }
}

TEST(EmailCodes, RotationRefusals) {
  signupRig rig;
  rig.account("merged", 0, 10);
  rig.c->accounts["merged"]->MergedInto = "main";
  rig.c->emails["m@example.org"] = "merged";
  struct tc {
    std::string email;
    int status;
    std::string body;
  };
  for (const tc& t : std::vector<tc>{
           {"nobody@example.org", 403, "the code is wrong or expired\n"},
           {"m@example.org", 409, "this account was merged into another; use that account's e-mail\n"},
       }) {
    // Asking succeeds even for an address with no account. The refusal comes at the rotation, in
    // words that do not say the address is unknown.
    const std::string code = askCode(rig, t.email);
    answer a = rotate(rig, t.email, code);
    EXPECT_EQ(a.status, t.status) << t.email;
    EXPECT_EQ(a.body, t.body);
    // The code passed its check, so it is used up all the same.
    EXPECT_EQ(rotate(rig, t.email, code).body, "the code has expired; ask for a new one\n");
  }
  // A refused rotation must leave the merged account's key working.
  EXPECT_FALSE(rig.c->apiKeys.begin()->second.Disabled);
  for (const std::string& body : {std::string("{"), std::string(R"({"email":"x","code":"1"})")}) {
    EXPECT_EQ(rig.gw("POST", "/v1/key/rotate", body).body, "need an e-mail address and its code\n");
  }
}

}  // namespace
}  // namespace garnock

// Invites and sign-up: the operator's issue, list and revoke, and the gateway's sign-up
// with the key, recovery code and gift it hands out once.
#include <gtest/gtest.h>

#include "garnock/access/apikeys.h"
#include "garnock/access/signup_testing.h"
#include "garnock/controller/join_tokens.h"

namespace garnock {
namespace {

using testing::answer;
using testing::signupRig;

// A fragment of a JSON body with no braces or commas, spliced into the invites below: 24 * 3600 s
// * 10^9 = 86400000000000 ns.
const std::string kDay = R"("ttl":86400000000000)";

// Carries no trial members, so the request's challenge stays empty and sign-up goes by the invite
// alone, without asking the trial gate.
std::string signupBody(const std::string& code, const std::string& account) {
  return nlohmann::json{{"invite_code", code}, {"account", account}}.dump();
}

// Follows one invite of two uses from issue to revocation. The steps share the rig's state and
// depend on their order: the first use is taken while the invite is valid, and the second is tried
// only after the revocation.
TEST(Invites, SignUpHandsOutKeyCodeAndGiftOnce) {
  signupRig rig;
  const std::string code = rig.invite(R"({"credits":5,"uses":2,)" + kDay + R"(,"rpm":60,"note":"demo"})");
  ASSERT_EQ(code.size(), 36u);
  ASSERT_TRUE(code.starts_with("inv-"));
  // The controller files an invite under the digest of its code, so the test can work out the ID
  // by itself and compare it with what the list reports.
  const std::string id = tokenHash(code).substr(0, 12);

  // The spaces are there on purpose: sign-up trims the code before hashing it, and without that
  // the digest would match no invite.
  answer a = rig.gw("POST", "/v1/signup", signupBody("  " + code + "  ", "alice"));
  ASSERT_EQ(a.status, 200) << a.body;
  auto got = a.json();
  EXPECT_EQ(got["account"], "alice");
  EXPECT_EQ(got["credits"], 5);
  EXPECT_EQ(got["class"], "public");
  EXPECT_EQ(got["rpm"], 60);
  const std::string key = got["api_key"], recovery = got["recovery_code"];
  EXPECT_TRUE(key.starts_with("sk-tam-"));
  ASSERT_TRUE(recovery.starts_with("rc-"));
  // Three characters of prefix and 32 more; the invite code above has a prefix of four and so
  // comes to 36.
  EXPECT_EQ(recovery.size(), 35u);
  EXPECT_EQ(rig.c->recovery["alice"].Hash, HashAPIKey(recovery));
  EXPECT_EQ(rig.c->apiKeys[got["key_id"]].Note, "signup");

  Account& alice = *rig.c->accounts["alice"];
  EXPECT_EQ(alice.Gift, 5);
  ASSERT_EQ(alice.Log.size(), 1u);
  EXPECT_EQ(alice.Log[0].Kind, "gift");
  EXPECT_EQ(alice.Log[0].Credits, 5);
  EXPECT_EQ(alice.Log[0].Note, "invite");
  // The entry names the peer that made the request, which is the gateway and not the new tenant.
  EXPECT_EQ(alice.Log[0].By, rig.gateway.id);
  EXPECT_NE(rig.files().find(R"("note":"invite")"), std::string::npos) << "journalled";

  auto list = rig.oper("GET", "/v1/invites").json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], id);
  // One use of two is taken, so the invite still counts as valid.
  EXPECT_EQ(list[0]["status"], "valid");
  EXPECT_EQ(list[0]["used"], 1);
  EXPECT_EQ(list[0]["issuer"], rig.op.id);
  EXPECT_EQ(list[0]["tenants"], nlohmann::json::array({"alice"}));

  // Revoked once, answered the same the second time without a save.
  const std::string revoked = R"({"status":"revoked","id":")" + id + "\"}\n";
  EXPECT_EQ(rig.oper("DELETE", "/v1/invites/" + id).body, revoked);
  // Kept for the search for secrets at the end, when sign-up and revocation have both been saved.
  const std::string files = rig.files();
  rig.breakSaves();
  EXPECT_EQ(rig.oper("DELETE", "/v1/invites/" + id).body, revoked);
  rig.mendSaves();
  // A use was still left (1 of 2), so it is the revocation that refuses this one. The text is the
  // same for an unknown, used up, expired or revoked code.
  a = rig.gw("POST", "/v1/signup", signupBody(code, "bob"));
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "invalid, used or expired invite code\n");

  // The roles: sign-up is the gateway's, invites the operator's.
  EXPECT_EQ(rig.oper("POST", "/v1/signup", signupBody(code, "bob")).status, 403);
  EXPECT_EQ(rig.gw("GET", "/v1/invites").status, 403);

  // No secret reaches the files or the log, only digests.
  for (const std::string& secret : {code, key, recovery}) {
    EXPECT_EQ(files.find(secret), std::string::npos) << secret;
    EXPECT_FALSE(rig.log.has(secret)) << secret;
  }
  // Finding the digest also proves that the searches above looked through real contents; in an
  // empty string they would have passed as well.
  EXPECT_NE(files.find(tokenHash(code)), std::string::npos);
  EXPECT_TRUE(rig.log.has("account created"));
}

// Walks through the refusals of issue, revoke and sign-up, then the order of the list. The invites
// made on the way are counted at the end, so a new accepted case changes the sizes expected below.
TEST(Invites, Refusals) {
  signupRig rig;
  // One text answers every bound, a rate out of range included.
  const std::string bounds = "need uses 1-10000, ttl up to 90 days, credits >= 0\n";
  // 7776000000000000 ns. The cast comes first so that the whole product is worked out in 64 bits.
  // The table appends the digit 1 to the text, which gives ten times the limit plus one.
  const std::string ninety = std::to_string(int64_t(90) * 24 * 3600 * 1000000000);
  struct issueCase {
    std::string body;
    int status;
  };
  // Most rows sit right at a bound: uses 0 and 10001 are refused and 10000 passes, credits pass at
  // 1000000000 and rpm at 100000, and one more of either is refused. The shortest lifetime
  // accepted is a single nanosecond.
  for (const issueCase& tc : std::vector<issueCase>{
           {R"({"uses":0,)" + kDay + "}", 400},
           {R"({"uses":10001,)" + kDay + "}", 400},
           {R"({"uses":1,"ttl":0})", 400},
           {R"({"uses":1,"ttl":-5})", 400},
           {R"({"uses":1,"ttl":)" + ninety + "1}", 400},
           {R"({"uses":1,)" + kDay + R"(,"credits":-0.5})", 400},
           {R"({"uses":1,)" + kDay + R"(,"credits":1000000001})", 400},
           {R"({"uses":1,)" + kDay + R"(,"rpm":100001})", 400},
           {R"({"uses":1,)" + kDay + R"(,"rpm":-1})", 400},
           {R"({"uses":1,"ttl":)" + ninety + R"(,"credits":1000000000,"rpm":100000})", 200},
           {R"({"uses":10000,"ttl":1})", 200},
       }) {
    answer a = rig.oper("POST", "/v1/invites", tc.body);
    EXPECT_EQ(a.status, tc.status) << tc.body << " " << a.body;
    if (tc.status == 400) {
      EXPECT_EQ(a.body, bounds) << tc.body;
    }
  }
  EXPECT_EQ(rig.oper("POST", "/v1/invites", "[").body, "bad request\n");
  // Just the two accepted rows left an invite behind.
  EXPECT_EQ(rig.c->invites.size(), 2u);

  // Status in its order of precedence, and IDs of the wrong length.
  invite base{.Uses = 2, .Expires = rig.now + base::kHour};
  struct statusCase {
    invite inv;
    std::string status;
  };
  // Two of the copies meet two conditions at once, which is what shows the precedence: revoked
  // wins over used up, and used up wins over expired. The untouched base has both uses left and an
  // hour to go.
  invite revokedUsedUp = base, usedUpExpired = base, expired = base;
  revokedUsedUp.Revoked = true;
  revokedUsedUp.Used = 2;
  usedUpExpired.Used = 2;
  usedUpExpired.Expires = rig.now - base::kSecond;
  expired.Expires = rig.now - base::kSecond;
  for (const statusCase& tc : std::vector<statusCase>{
           {revokedUsedUp, "revoked"}, {usedUpExpired, "used up"}, {expired, "expired"}, {base, "valid"}}) {
    EXPECT_EQ(rig.c->inviteStatusLocked(tc.inv), tc.status);
  }
  // One digit short and one too many, against kInviteIDLength of 12.
  for (const std::string& id : {std::string(11, 'a'), std::string(13, 'a')}) {
    EXPECT_EQ(rig.oper("DELETE", "/v1/invites/" + id).body, "need an invite id\n");
  }
  // The right length, but z is no hex digit, so no digest can begin with it and the lookup itself
  // has to fail.
  EXPECT_EQ(rig.oper("DELETE", "/v1/invites/" + std::string(12, 'z')).body, "no such invite\n");

  // Sign-up refusals, and an invite of no credits that makes an account without an entry.
  rig.now = rig.now + base::kSecond;
  // This invite and the next are issued at one instant, a second after the two from the table; the
  // order checked at the end rests on that. Ten uses are plenty for the two sign-ups accepted
  // below.
  const std::string free = rig.invite(R"({"credits":0,"uses":10,)" + kDay + "}");
  const std::string expiring = rig.invite(R"({"credits":1,"uses":1,"ttl":1000000000})");
  rig.account("taken", 0, 1);
  rig.c->apiKeys.begin()->second.Disabled = true;
  rig.c->accounts.erase("taken");  // only the tenant of a disabled key
  // Goes past the one second that the expiring invite had, while the free one still has most of
  // its day.
  rig.now = rig.now + base::kSecond * 2;
  const std::string name = "account: 1-63 lowercase letters, digits, . _ -\n";
  struct signupCase {
    std::string code, account;
    int status;
    std::string body;  // empty: accepted
  };
  // The name "auditor" keeps to the permitted characters but begins with the reserved "audit", and
  // 64 letters are one too many. A refused row takes no use of the invite, since the use is
  // counted after the checks.
  for (const signupCase& tc : std::vector<signupCase>{
           {free, "auditor", 400, name},
           {free, "Alice", 400, name},
           {free, std::string(64, 'a'), 400, name},
           {free, "taken", 409, "account name taken\n"},
           {expiring, "carol", 403, "invalid, used or expired invite code\n"},
           {"inv-" + std::string(32, '0'), "carol", 403, "invalid, used or expired invite code\n"},
           {free, "try-1", 200, ""},
           {free, "dave", 200, ""},
       }) {
    answer a = rig.gw("POST", "/v1/signup", signupBody(tc.code, tc.account));
    EXPECT_EQ(a.status, tc.status) << tc.account << " " << a.body;
    if (!tc.body.empty()) {
      EXPECT_EQ(a.body, tc.body) << tc.account;
    }
  }
  EXPECT_EQ(rig.gw("POST", "/v1/signup", "{").body, "bad request\n");
  // The account is made even when the invite gives nothing; only the credit and its log entry are
  // skipped.
  ASSERT_TRUE(rig.c->accounts.count("dave"));
  EXPECT_EQ(rig.c->accounts["dave"]->Gift, 0);
  EXPECT_TRUE(rig.c->accounts["dave"]->Log.empty());

  // Newest first; equal times in ID order.
  auto list = rig.oper("GET", "/v1/invites").json();
  // Two from the table of bounds, then the free and the expiring one. The later pair comes first,
  // and within a pair only the ID decides.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["created"], list[1]["created"]) << list.dump();
  EXPECT_GT(list[1]["created"], list[2]["created"]) << list.dump();
  EXPECT_EQ(list[2]["created"], list[3]["created"]) << list.dump();
  EXPECT_LT(list[0]["id"], list[1]["id"]);
  EXPECT_LT(list[2]["id"], list[3]["id"]);
}

}  // namespace
}  // namespace garnock

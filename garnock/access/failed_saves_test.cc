// A sign-up, claim, code, delegated key or rotation whose save fails is taken back whole: its one-time
// secret was never delivered, so the identical request must work once saves work again.
#include <functional>

#include <gtest/gtest.h>

#include "garnock/access/signup_testing.h"
#include "garnock/controller/join_tokens.h"

namespace garnock {
namespace {

using testing::answer;
using testing::signupRig;

// Sends a request to a signupRig whose saves are broken, expects a 500 and unchanged memory, then
// mends the saves and sends the same request again, which must succeed. A failCase names the
// route; its setup prepares accounts, invites or codes while saves still work and returns the body
// used for both sends. Memory is recorded after the setup, so the comparison measures the failing
// request alone. A second test covers trial sign-ups, where the retry needs a fresh challenge.
struct failCase {
  std::string name, method, path;
  // Sets up what the request needs and gives its body.
  std::function<std::string(signupRig&)> setup;
};

TEST(FailedSaves, TakeTheWholeRequestBack) {
  // The ttl is in nanoseconds: 86,400 seconds times 1e9 is one day.
  const std::string day = R"("ttl":86400000000000)";
  // With three uses on the invite, a use that was counted and not given back would not block the
  // retry, so the memory comparison has to catch it.
  auto signup = [day](signupRig& rig, const std::string& extra) {
    const std::string code = rig.invite(R"({"credits":5,"uses":3,)" + day + "}");
    return R"({"invite_code":")" + code + R"(","account":"alice")" + extra + "}";
  };
  // A null setup marks the revocation: its path needs the ID of an invite made in the same rig, so
  // the loop below builds it.
  const std::vector<failCase> cases = {
      {"issue an invite", "POST", "/v1/invites", [day](signupRig&) { return R"({"uses":1,)" + day + "}"; }},
      {"revoke an invite", "DELETE", "", nullptr},
      {"sign up", "POST", "/v1/signup", [signup](signupRig& rig) { return signup(rig, ""); }},
      {"claim", "POST", "/v1/claim",
       [](signupRig& rig) {
         rig.account("try-1", 2.5, 10);
         return std::string(R"({"from":"try-1","account":"alice"})");
       }},
      {"fold", "POST", "/v1/claim-into",
       [](signupRig& rig) {
         rig.account("try-1", 2.5, 10);
         rig.account("alice", 1, 10);
         return std::string(R"({"from":"try-1","to":"alice"})");
       }},
      {"e-mail code", "POST", "/v1/email/code",
       [](signupRig& rig) {
         (void)rig.gw("POST", "/v1/email/code", R"({"email":"old@example.org"})");
         // After 540 + 61 = 601 seconds the old address's code is past its 600, while alice's is
         // 61 seconds old and may be replaced. The failing request therefore both prunes one entry
         // and replaces another, and both changes must be taken back.
         rig.now = rig.now + base::kSecond * 540;
         (void)rig.gw("POST", "/v1/email/code", R"({"email":"alice@example.org"})");
         rig.now = rig.now + base::kSecond * 61;  // the old address's code has expired
         return std::string(R"({"email":"alice@example.org"})");
       }},
      {"delegate", "POST", "/v1/tenants/alice/grants",
       [](signupRig& rig) {
         // makeGrant copies from an active own key and answers 404 without one, so the account
         // must exist first.
         rig.account("alice", 0, 10);
         return std::string(R"({"app":"bot","budget":5})");
       }},
      {"rotate", "POST", "/v1/key/rotate",
       [](signupRig& rig) {
         rig.account("alice", 0, 10);
         rig.c->emails["alice@example.org"] = "alice";
         // The code is fetched while saves work. A failed rotation has to leave it unspent, or the
         // retry with the same body would be refused.
         const std::string code =
             rig.gw("POST", "/v1/email/code", R"({"email":"alice@example.org"})").json()["code"];
         return R"({"email":"alice@example.org","code":")" + code + "\"}";
       }},
  };
  for (const failCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    signupRig rig;
    std::string path = tc.path, body;
    if (tc.setup) {
      body = tc.setup(rig);
    } else {
      // An invite's ID is the first 12 characters of its code's digest; revokeInvite refuses an ID
      // of another length.
      path = "/v1/invites/" + tokenHash(rig.invite(R"({"uses":1,)" + day + "}")).substr(0, 12);
    }
    rig.breakSaves();
    const std::string before = rig.memory();
    // Issuing and revoking invites is sent as the operator, the other requests as the gateway.
    answer a = rig.call(tc.method, path, body, tc.method == "POST" && tc.path != "/v1/invites" ? rig.gateway : rig.op);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, "could not persist\n");
    EXPECT_EQ(rig.memory(), before);
    EXPECT_FALSE(rig.log.has("account journal not writable")) << "nothing was journalled before the save";
    EXPECT_TRUE(rig.log.has("saving controller state failed"));

    rig.mendSaves();
    a = rig.call(tc.method, path, body, tc.method == "POST" && tc.path != "/v1/invites" ? rig.gateway : rig.op);
    EXPECT_EQ(a.status, 200) << a.body;
    // A 200 alone could come from a retry that changed nothing, so memory must differ as well.
    EXPECT_NE(rig.memory(), before);
    const std::string files = rig.files();
    EXPECT_FALSE(files.empty());
    if (tc.path == "/v1/signup" || tc.path.starts_with("/v1/claim")) {
      // Journalled once saved: one entry for a sign-up, one on each side of a claim.
      size_t entries = 0;
      for (size_t at = files.find(R"("kind":"gift")"); at != std::string::npos;
           at = files.find(R"("kind":"gift")", at + 1)) {
        ++entries;
      }
      // The count runs over the files after both sends, so an entry left by the failed attempt
      // would push it too high.
      EXPECT_EQ(entries, tc.path == "/v1/signup" ? 1u : 2u);
    }
    if (tc.setup == nullptr) {
      // Reads the state back from disk because revokeInvite also answers 200, without saving, for
      // an invite it finds already revoked.
      auto saved = base::fs::ReadFile(rig.c->StatePath);
      auto state = nlohmann::json::parse(saved ? *saved : "{}");
      const auto invites = state.value("invites", nlohmann::json::object());
      EXPECT_TRUE(!invites.empty() && invites.begin().value().value("revoked", false))
          << "the retry saved the revocation";
    }
  }
}

// A trial sign-up whose save fails gives its admission back, but its challenge stays used.
TEST(FailedSaves, TrialSignupRefundsTheGate) {
  signupRig rig;
  const std::string code = rig.invite(R"({"credits":1,"uses":3,"ttl":86400000000000})");
  // Both limits are 1, so a single admission kept by the failed "c1" would shut out "c2".
  auto trial = [&](const std::string& challenge) {
    return rig.gw("POST", "/v1/signup",
                  nlohmann::json{{"invite_code", code}, {"account", "try-1"}, {"trial_challenge", challenge},
                                 {"trial_source", "1.2.3.4"}, {"trial_per_source", 1}, {"trial_per_day", 1}}
                      .dump());
  };
  rig.breakSaves();
  EXPECT_EQ(trial("c1").status, 500);
  rig.mendSaves();
  answer a = trial("c1");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, "the challenge was already used\n");
  // This also shows that the refused repeat of "c1" took no admission: the one place for the day
  // is still free.
  a = trial("c2");
  EXPECT_EQ(a.status, 200) << a.body << " (per day and per source both 1)";
}

}  // namespace
}  // namespace garnock

// Admission decisions, the prune of old tokens and merged-account resolution, on a
// controller in memory with a clock the tests set.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "garnock/controller/controller.h"
#include "garnock/controller/join_tokens.h"

namespace garnock {
namespace {

// The clock stands here until a test moves it, so time limits can be met to the nanosecond.
const base::Time kT0 = base::Time::Unix(1'781'000'000);
const std::string kA(32, 'a');
const std::string kB(32, 'b');

class Admission : public ::testing::Test {
 protected:
  Admission() {
    // Reads the fixture's now at each call, so a test moves the controller's clock by assigning to
    // now.
    c->Now = [this] { return now; };
    c->JoinTokens["operator"] = "static-operator";
  }
  // A one-time token in the store; its text is returned.
  std::string addToken(joinToken t) {
    std::string text = newJoinTokenText();
    // Without an expiry of its own a token gets an hour from the test clock, so only cases about
    // expiry need to set one.
    if (t.Expires == base::Time()) t.Expires = now + base::kHour;
    // The store is keyed by the hash, so the returned text is the test's only way to present the
    // token.
    c->tokens[tokenHash(text)] = t;
    return text;
  }
  std::string admit(const std::string& id, const std::string& role, const std::string& token) {
    // admitLocked expects the caller to hold mu. Refusals get an "error: " prefix, so one string
    // comparison covers both outcomes.
    std::lock_guard lock(c->mu);
    auto how = c->admitLocked(id, role, token);
    return how ? *how : "error: " + how.error().message();
  }
  void merge(const std::string& from, const std::string& into) {
    auto a = std::make_shared<Account>();
    a->Tenant = from;
    a->MergedInto = into;
    // Only the merged account gets an entry; the one it points to may have none, like "bob" below,
    // and still counts as the end of the chain.
    c->accounts[from] = a;
  }

  base::Time now = kT0;
  std::unique_ptr<Controller> c = NewController({});
};

TEST(JoinTokens, TextAndHash) {
  std::string t = newJoinTokenText();
  ASSERT_EQ(t.size(), 4u + 48u);
  EXPECT_EQ(t.substr(0, 4), "jt1.");
  // Past the prefix there is only lowercase hex, 48 digits or 24 bytes' worth.
  EXPECT_EQ(t.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_NE(t, newJoinTokenText());
  EXPECT_EQ(tokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(Admission, OneTimeTokenRefusalsInOrder) {
  struct tc {
    const char* name;
    joinToken token;
    std::string id, role;
    std::string want;
  };
  // The checks run in the order used, expired, role, binding. Entries with two faults pin that
  // order: a relay token one second past its expiry is reported as expired, not as meant for
  // another role.
  const tc cases[] = {
      {"fresh", {.Role = "node"}, kA, "node", "one-time token"},
      {"used", {.Role = "node", .UsedBy = kB}, kA, "node", "error: join token already used"},
      // Used and for another role: "used" is reported, the role is not looked at.
      {"used other role", {.Role = "relay", .UsedBy = kB}, kA, "node", "error: join token already used"},
      {"expired", {.Role = "node", .Expires = kT0 - base::kSecond}, kA, "node", "error: join token expired"},
      {"expired other role", {.Role = "relay", .Expires = kT0 - base::kSecond}, kA, "node", "error: join token expired"},
      {"other role", {.Role = "relay"}, kA, "node", "error: join token is for another role"},
      {"bound elsewhere", {.Role = "node", .BindID = kB}, kA, "node", "error: join token is bound to another identity"},
      {"bound here", {.Role = "node", .BindID = kA}, kA, "node", "one-time token"},
  };
  for (const tc& t : cases) {
    c->tokens.clear();
    c->enrolled.clear();
    std::string text = addToken(t.token);
    EXPECT_EQ(admit(t.id, t.role, text), t.want) << t.name;
  }
}

TEST_F(Admission, UsingATokenMarksItAndRecordsTheEnrolment) {
  std::string text = addToken({.Role = "node", .Trust = "partner"});
  // A minute after the token was made, so that UsedAt and Last are seen to come from the moment of
  // admission.
  now = kT0 + base::kMinute;
  EXPECT_EQ(admit(kA, "node", text), "one-time token");
  const joinToken& t = c->tokens.at(tokenHash(text));
  EXPECT_EQ(t.UsedBy, kA);
  EXPECT_EQ(t.UsedAt, now);
  EXPECT_EQ(c->enrolled.at(kA), (enrollment{"node", now}));
  EXPECT_EQ(c->trust.at(kA), "partner");
  // Spent for everybody else; the holder comes back as a known identity without it.
  EXPECT_EQ(admit(kB, "node", text), "error: join token already used");
  EXPECT_EQ(admit(kA, "node", ""), "known identity");
}

TEST_F(Admission, TrustOwnerAndDeviceAreGivenOnce) {
  // Merged before the token is used, because the owner is resolved at admission: the token says
  // alice, but bob is stored.
  merge("alice", "bob");
  std::string partner = addToken({.Device = "dev123", .Role = "node", .Trust = "partner", .Owner = "alice"});
  EXPECT_EQ(admit(kA, "node", partner), "one-time token");
  EXPECT_EQ(c->trust.at(kA), "partner");
  EXPECT_EQ(c->owners.at(kA), "bob");
  EXPECT_EQ(c->nodeDevice.at(kA), "dev123");

  // A second valid token for the same identity is accepted and spent, yet changes none of the
  // three. The device is written only together with a new owner, so dev999 is dropped along with
  // carol.
  std::string volunteer = addToken({.Device = "dev999", .Role = "node", .Trust = "volunteer", .Owner = "carol"});
  EXPECT_EQ(admit(kA, "node", volunteer), "one-time token");
  EXPECT_EQ(c->trust.at(kA), "partner");
  EXPECT_EQ(c->owners.at(kA), "bob");
  EXPECT_EQ(c->nodeDevice.at(kA), "dev123");
}

TEST_F(Admission, StaticTokensAndTheirFallbacks) {
  EXPECT_EQ(admit(kA, "operator", "static-operator"), "static token");
  EXPECT_EQ(c->enrolled.at(kA).Role, "operator");
  // Near misses, one with a different last letter and one with extra text at the end. kA is
  // already enrolled as operator by now, but a token that was presented and is wrong is still
  // refused.
  EXPECT_EQ(admit(kA, "operator", "static-operatoR"), "error: invalid join token for this role");
  EXPECT_EQ(admit(kA, "operator", "static-operator-longer"), "error: invalid join token for this role");
  // The right text for the wrong role: static tokens are looked up by role, and node has none.
  EXPECT_EQ(admit(kA, "node", "static-operator"), "error: invalid join token for this role");
  // A one-time token found under the hash never falls back to the static one, even when
  // the texts are the same.
  c->tokens[tokenHash("static-operator")] = joinToken{.Role = "node", .Expires = now + base::kHour};
  EXPECT_EQ(admit(kB, "operator", "static-operator"), "error: join token is for another role");
}

TEST_F(Admission, KnownIdentitiesAndTheReenrolWindow) {
  c->enrolled[kA] = enrollment{"node", kT0};
  // Exactly the window's length is still in time. The admission renews Last, so the next window is
  // counted from here.
  now = kT0 + c->ReenrollWindow;
  EXPECT_EQ(admit(kA, "node", ""), "known identity");
  EXPECT_EQ(c->enrolled.at(kA).Last, now);
  // One nanosecond over the renewed window is too late.
  now = now + c->ReenrollWindow + base::kNanosecond;
  EXPECT_EQ(admit(kA, "node", ""), "error: identity unseen for too long; a new join token is required");
  // The role is compared before the window, so another role gets the same answer as an identity
  // never seen.
  EXPECT_EQ(admit(kA, "relay", ""), "error: a join token is required");
  EXPECT_EQ(admit(kB, "node", ""), "error: a join token is required");
  // A token that is wrong does not fall back to the known identity.
  c->enrolled[kA] = enrollment{"node", now};
  EXPECT_EQ(admit(kA, "node", "jt1.nothing"), "error: invalid join token for this role");
}

TEST_F(Admission, RevokedFirstAndControllerNever) {
  std::string text = addToken({.Role = "node"});
  c->revoked[kA] = kT0;
  EXPECT_EQ(admit(kA, "node", text), "error: identity revoked");
  // Revocation is checked before the token is looked up, so the refusal does not use it up.
  EXPECT_TRUE(c->tokens.at(tokenHash(text)).UsedBy.empty()) << "the token stays open";
  // A matching static token and a recent enrolment would each let kB in for another role, so only
  // the ban on the role itself can refuse here. kA would not do, as it is already revoked.
  c->JoinTokens["controller"] = "sneaky";
  c->enrolled[kB] = enrollment{"controller", kT0};
  EXPECT_EQ(admit(kB, "controller", "sneaky"), "error: the role controller cannot enrol");
  EXPECT_EQ(admit(kB, "controller", ""), "error: the role controller cannot enrol");
}

TEST_F(Admission, TokensAreKeptADayPastExpiry) {
  std::string text = addToken({.Role = "node", .Expires = kT0});
  now = kT0 + base::kHour * 23;
  {
    std::lock_guard lock(c->mu);
    // Needs mu held; the block lets go of it before admit takes it again.
    c->pruneTokensLocked();
  }
  // Still stored 23 hours after expiry, so the holder is told that the token expired.
  EXPECT_EQ(admit(kA, "node", text), "error: join token expired");
  now = kT0 + base::kHour * 24 + base::kNanosecond;
  {
    std::lock_guard lock(c->mu);
    c->pruneTokensLocked();
  }
  EXPECT_TRUE(c->tokens.empty());
  // Once pruned, the same token can no longer be told from one that never existed.
  EXPECT_EQ(admit(kA, "node", text), "error: invalid join token for this role");
}

TEST_F(Admission, CanonicalFollowsAtMostEightMerges) {
  EXPECT_EQ(c->canonicalLocked("nobody"), "nobody");
  // a0 -> a1 -> ... -> a10
  for (int i = 0; i < 10; ++i) merge("a" + std::to_string(i), "a" + std::to_string(i + 1));
  EXPECT_EQ(c->canonicalLocked("a7"), "a10");
  // Eight steps, exactly the limit, still reach the end; a0 would need ten and stops at a8.
  EXPECT_EQ(c->canonicalLocked("a2"), "a10");
  EXPECT_EQ(c->canonicalLocked("a0"), "a8");
  merge("x", "y");
  merge("y", "x");
  // The step limit is what ends a cycle: x and y alternate, and after eight steps, an even number,
  // the result is x again.
  EXPECT_EQ(c->canonicalLocked("x"), "x");
}

}  // namespace
}  // namespace garnock

/*
 * Tests enrolment, certificate renewal and the revocation watch, from request bytes up to the
 * running loops. The request tests need no server; the others talk to a TestController that shares
 * one FakeClock with the identity, so issue times, expiry and back-off follow the test and not
 * real time. The last two tests run Maintain and WatchRevocations on their own thread: the test
 * changes the controller or the clock, waits until the loop sleeps or its request is held, then
 * looks at counters, logs and the identity.
 */
#include "pki/enroll.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/crypto/ed25519.h"
#include "base/encoding.h"
#include "base/log_capture.h"
#include "pki/identity_file.h"
#include "pki/pki_testing.h"
#include "pki/test_controller.h"

namespace pki {
namespace {

namespace crypto = base::crypto;
using testing::TestController;

TEST(EnrollRequest, WireFormAndSignedBytes) {
  std::string key = crypto::Ed25519GenerateKey();
  std::string pub(crypto::Ed25519PublicOf(key));
  base::Time t = base::Time::Unix(1'800'000'000, 250'000'000);
  // The empty token still takes a line, so role and key keep their places in the signed bytes. The
  // 250,000,000 nanoseconds print as .25 since trailing zeros are dropped, and the signed bytes
  // and the JSON must carry that same text.
  EnrollRequest r = NewEnrollRequest(key, "node", "", t);
  EXPECT_EQ(r.time, "2027-01-15T08:00:00.25Z");
  EXPECT_EQ(signedBytes(r), "enroll\nnode\n\n" + base::HexEncode(pub) + "\n2027-01-15T08:00:00.25Z");
  EXPECT_TRUE(crypto::Ed25519Verify(pub, signedBytes(r), r.signature));
  EXPECT_EQ(base::json::Canonical(r.ToJSON()),
            fmt::format(R"({{"role":"node","token":"","public_key":"{}","time":"2027-01-15T08:00:00.25Z","signature":"{}"}})",
                        base::Base64Encode(pub), base::Base64Encode(r.signature)));

  EnrollRequest back;
  ASSERT_TRUE(base::json::Decode(base::json::Canonical(NewEnrollRequest(key, "relay", "tok", t).ToJSON()), back));
  EXPECT_EQ(back.token, "tok");
  EXPECT_TRUE(back.Check(t, base::kSecond * 120));
  EnrollRequest badTime;
  EXPECT_FALSE(base::json::Decode(R"({"role":"node","time":"yesterday"})", badTime));
}

TEST(EnrollRequest, CheckSignatureFirstThenTheWindow) {
  std::string key = crypto::Ed25519GenerateKey();
  const base::Time now = base::Time::Unix(1'800'000'000);
  const base::Duration window = base::kSecond * 120;
  // Two faults at once: signed 121 seconds ago, and the role changed after signing. The expected
  // message tells which check comes first.
  EnrollRequest tampered = NewEnrollRequest(key, "node", "tok", now - base::kSecond * 121);
  tampered.role = "operator";
  EnrollRequest shortKey = NewEnrollRequest(key, "node", "", now);
  shortKey.publicKey.resize(31);
  struct Case {
    const char* name;
    EnrollRequest req;
    const char* want;  // empty: accepted
  };
  // The window is closed at both ends: an age of exactly 120 seconds passes in either direction
  // and 121 fails. A time too far ahead gets the same "too old" text as a stale one.
  std::vector<Case> cases = {
      {"now", NewEnrollRequest(key, "node", "", now), ""},
      {"120s old", NewEnrollRequest(key, "node", "", now - window), ""},
      {"120s ahead", NewEnrollRequest(key, "node", "", now + window), ""},
      {"121s old", NewEnrollRequest(key, "node", "", now - base::kSecond * 121), "enrollment request too old"},
      {"121s ahead", NewEnrollRequest(key, "node", "", now + base::kSecond * 121), "enrollment request too old"},
      {"bad signature and stale", tampered, "enrollment signature invalid"},
      {"short key", shortKey, "enrollment signature invalid"},
  };
  for (const Case& c : cases) {
    auto r = c.req.Check(now, window);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
}

TEST(Enroll, TokensTheKnownIdentityRetryAndRefusals) {
  // Certificate times hold whole seconds, so the clock is cut to a second; otherwise the
  // comparisons with notAfter below would miss by the fraction.
  base::FakeClock clock(base::SystemClock().Now().Truncate(base::kSecond));
  TestController ctl(clock);
  ctl.AddToken("one-time", "node");
  ctl.AddToken("bound", "node", std::string(32, 'a'));
  const base::Context ctx = base::Background();

  std::string first = crypto::Ed25519GenerateKey();
  auto a = Enroll(ctx, ctl.url(), ctl.caPEM, "node", first, "one-time", clock);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ((*a)->Self, (Peer{"node", ID(crypto::Ed25519PublicOf(first))}));
  EXPECT_EQ((*a)->LastContact(), clock.Now());
  EXPECT_EQ((*a)->Cert()->leaf.notAfter(), clock.Now() + ctl.certTTL);

  // Another identity with the spent token is refused, and without the token too; the
  // refusal of the token is what it sees.
  std::string second = crypto::Ed25519GenerateKey();
  auto b = enrollPEM(ctx, ctl.url(), ctl.caPEM, "node", second, "one-time", clock);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().is(ErrEnrollRefused));
  EXPECT_EQ(b.error().message(), "enroll: 401 Unauthorized: join token already used");

  // The first identity presenting it again is admitted as the identity the controller knows.
  ctl.enrolTokens.clear();
  auto again = enrollPEM(ctx, ctl.url(), ctl.caPEM, "node", first, "one-time", clock);
  ASSERT_TRUE(again) << again.error().message();
  // The controller records the token of each attempt: the spent one is refused, even for its first
  // user, and the retry with none is admitted.
  EXPECT_EQ(ctl.enrolTokens, (std::vector<std::string>{"one-time", ""}));
  EXPECT_EQ(testing::ders(again->certPEM), again->identity->Cert()->tls->chain());

  // A token bound to another ID; no token at all for an unknown identity; a wrong role.
  auto bound = Enroll(ctx, ctl.url(), ctl.caPEM, "node", second, "bound", clock);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().message(), "enroll: 401 Unauthorized: join token is bound to another identity");
  EXPECT_EQ(Enroll(ctx, ctl.url(), ctl.caPEM, "node", second, "", clock).error().message(),
            "enroll: 401 Unauthorized: a join token is required");
  ctl.revoked = {ID(crypto::Ed25519PublicOf(first))};
  EXPECT_EQ(Enroll(ctx, ctl.url(), ctl.caPEM, "node", first, "", clock).error().message(),
            "enroll: 403 Forbidden: identity revoked");

  // A controller that cannot be reached is not a refusal.
  std::string url = ctl.url();
  ctl.Stop();
  auto down = Enroll(ctx, url, ctl.caPEM, "node", first, "one-time", clock);
  ASSERT_FALSE(down);
  EXPECT_FALSE(down.error().is(ErrEnrollRefused)) << down.error().message();
  // The controller is down here too, so this message shows that a bad PEM is reported before the
  // connection failure.
  EXPECT_EQ(Enroll(ctx, url, "no pem", "node", first, "", clock).error().message(), "bad CA PEM");
}

TEST(Enroll, TheBootstrapCheckWantsAController) {
  base::FakeClock clock(base::SystemClock().Now());
  TestController ctl(clock);
  auto cfg = BootstrapConfig(ctl.caPEM, clock);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->alpn, (std::vector<std::string>{"duvra-ctl/1", "http/1.1"}));
  EXPECT_FALSE(cfg->certificate);
  std::string key = crypto::Ed25519GenerateKey();
  // Issued by the same CA, so the chain holds and only the role can refuse it.
  std::string nodePEM = *ctl.ca->Issue(crypto::Ed25519PublicOf(key), "node", base::kHour);
  EXPECT_EQ(cfg->verifyPeer(testing::ders(nodePEM)).error().message(), "server is a node, want controller");
  EXPECT_TRUE(cfg->verifyPeer(ctl.identity->Cert()->tls->chain()));
  // The same config is used before and after the jump, so the clock must be read at each check and
  // not when the config is built. 366 days take the controller's certificate past its end.
  clock.Advance(base::kHour * 24 * 366);
  EXPECT_TRUE(cfg->verifyPeer(ctl.identity->Cert()->tls->chain()).error().is(crypto::ErrCertificateExpired))
      << "no expiry grace before there is an identity";
}

TEST(Renewal, ThresholdAndCheckIntervalByLifetime) {
  base::FakeClock clock(base::SystemClock().Now().Truncate(base::kSecond));
  TestController ctl(clock);
  struct Case {
    base::Duration ttl, interval, wantInterval, renewFrom;  // renewFrom: time left when renewal starts
  };
  // A twentieth of 720 hours is 36 hours, cut to 60 seconds; of ten minutes, 30 seconds; of one
  // minute, 3 seconds, raised to 5. The last row's 7 seconds is taken as given. Renewal starts in
  // the last third whatever the interval: 240 hours, 200 seconds or 20 seconds.
  std::vector<Case> cases = {
      {base::kHour * 720, base::Duration(), base::kSecond * 60, base::kHour * 240},
      {base::kMinute * 10, base::Duration(), base::kSecond * 30, base::kSecond * 200},
      {base::kMinute, base::Duration(), base::kSecond * 5, base::kSecond * 20},
      {base::kMinute * 10, base::kSecond * 7, base::kSecond * 7, base::kSecond * 200},
  };
  for (const Case& c : cases) {
    ctl.certTTL = c.ttl;
    ctl.known.clear();
    ctl.AddToken("t", "node");
    auto id = *Enroll(base::Background(), ctl.url(), ctl.caPEM, "node", crypto::Ed25519GenerateKey(), "t", clock);
    const crypto::Certificate& leaf = id->Cert()->leaf;
    // Not simply notAfter minus notBefore: the certificate is back-dated, and lifetime takes those
    // five minutes off.
    EXPECT_EQ(lifetime(leaf), c.ttl);
    EXPECT_EQ(renewalCheckInterval(c.interval, leaf), c.wantInterval) << c.ttl.String();
    // With exactly a third left renewal is not yet due; one second less and it is. For ten minutes
    // that is 200 and 199 seconds.
    EXPECT_FALSE(id->NeedsRenewal(leaf.notAfter() - c.renewFrom)) << c.ttl.String();
    EXPECT_TRUE(id->NeedsRenewal(leaf.notAfter() - c.renewFrom + base::kSecond)) << c.ttl.String();
  }
}

// Moves the clock by `step` and waits until the loop has run its pass and sleeps again.
void tick(base::FakeClock& clock, base::Duration step) {
  clock.Advance(step);
  clock.AwaitSleepers(1);
}

TEST(Maintain, ATenMinuteCertificateRenewsInItsLastThirdAndReEnrolsOnceExpired) {
  base::log::CapturedDefaultLog log;
  base::FakeClock clock(base::SystemClock().Now().Truncate(base::kSecond));
  TestController ctl(clock);
  ctl.certTTL = base::kMinute * 10;
  ctl.AddToken("tok", "node");
  std::string key = crypto::Ed25519GenerateKey();
  auto enrolled = *enrollPEM(base::Background(), ctl.url(), ctl.caPEM, "node", key, "tok", clock);
  auto id = enrolled.identity;
  base::fs::TempDir dir;
  // From here on a new certificate is also written to this file, which savedChain reads back.
  ASSERT_TRUE(id->Persist(dir.Path("identity.json"), enrolled.certPEM));
  auto savedChain = [&] {
    savedIdentity s;
    EXPECT_TRUE(base::json::Decode(*base::fs::ReadFile(dir.Path("identity.json")), s));
    return testing::ders(s.certPEM);
  };
  const base::Time t0 = clock.Now();

  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread loop([&, ctx = ctx] { id->Maintain(ctx, ctl.url(), ctl.caPEM, base::Duration(), "tok"); });
  clock.AwaitSleepers(1);  // checked at once, and waits a twentieth of ten minutes
  // Thirteen steps of 30 seconds make 390, which leaves 210 of 600 seconds, above the 200-second
  // third. The fourteenth leaves 180 and renews.
  for (int k = 1; k <= 13; k++) tick(clock, base::kSecond * 30);
  EXPECT_EQ(ctl.renewals, 0) << "at 390s, 210s left";
  tick(clock, base::kSecond * 30);
  EXPECT_EQ(ctl.renewals, 1) << "at 420s, 180s left";
  EXPECT_EQ(id->Cert()->leaf.notAfter(), t0 + base::kSecond * 420 + base::kMinute * 10);
  EXPECT_EQ(log.count("certificate renewed"), 1);
  EXPECT_EQ(savedChain(), id->Cert()->tls->chain());

  // Refused renewals while the certificate is valid try no enrolment; once it has expired
  // the identity enrols again, first without the token, then with it.
  {
    // Renewals now fail, the identity is no longer known, and the token is unspent again. So after
    // expiry an enrolment without a token must be refused and the one with it admitted.
    std::lock_guard lock(ctl.mu);
    ctl.renewStatus = 500;
    ctl.known.clear();
    ctl.tokens["tok"].usedBy.clear();
    ctl.enrolTokens.clear();
  }
  // Expiry is 1020 seconds after t0. The loop below stops with the clock exactly there, which
  // still counts as valid, so no enrolment has been tried; the next step, to 1050, is past it.
  const base::Time expires = id->Cert()->leaf.notAfter();
  while (clock.Now() + base::kSecond * 30 <= expires) tick(clock, base::kSecond * 30);
  EXPECT_GT(log.count("certificate renewal failed; will retry"), 0);
  EXPECT_TRUE(ctl.enrolTokens.empty());
  tick(clock, base::kSecond * 30);
  EXPECT_EQ(ctl.enrolTokens, (std::vector<std::string>{"", "tok"}));
  EXPECT_GT(id->Cert()->leaf.notAfter(), clock.Now());
  EXPECT_EQ(log.count("certificate renewed"), 2);
  EXPECT_EQ(savedChain(), id->Cert()->tls->chain()) << "the re-enrolled certificate is saved";
  cancel();
  loop.join();
}

TEST(WatchRevocations, LongPollUpdatesAndBackOff) {
  base::log::CapturedDefaultLog log;
  base::FakeClock clock(base::SystemClock().Now());
  TestController ctl(clock);
  ctl.AddToken("tok", "node");
  auto id = *Enroll(base::Background(), ctl.url(), ctl.caPEM, "node", crypto::Ed25519GenerateKey(), "tok", clock);
  const std::string a(32, 'a'), b(32, 'b');
  ctl.SetRevoked({a, b});

  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread watcher([&, ctx = ctx] { id->WatchRevocations(ctx, ctl.url()); });
  ctl.AwaitHeld(2);  // the whole list came at once; the next request is held
  EXPECT_TRUE(id->Revoked(a));
  EXPECT_TRUE(id->Revoked(b));
  EXPECT_EQ(log.count("revocation list updated"), 0) << "not for the first answer";

  // A change answers the held request at once; the list is replaced whole.
  ctl.SetRevoked({b});
  ctl.AwaitHeld(3);
  EXPECT_FALSE(id->Revoked(a));
  EXPECT_TRUE(id->Revoked(b));
  // The 2 is the list's count, raised by each change, and not its size: the list now holds one ID.
  EXPECT_EQ(log.count("revocation list updated revoked=2"), 1);
  {
    std::lock_guard lock(ctl.mu);
    // The first request names no version and is answered at once; each later one names the count
    // it already has, and is held until the list moves beyond it.
    EXPECT_EQ(ctl.polls, (std::vector<std::string>{"", "after=1", "after=2"}));
  }

  // Failures keep the last list and back off, doubling from 1 to 30 seconds.
  {
    std::lock_guard lock(ctl.mu);
    ctl.listStatus = 503;
  }
  ctl.SetRevoked({a});  // answers the held request; the next one fails
  // Seven rounds go through the waits 1, 2, 4, 8, 16, 30 and 30, as doubling 16 gives 32, which is
  // capped. Thirty seconds is the longest wait, so one step ends whichever is pending.
  for (int i = 0; i < 7; i++) {
    clock.AwaitSleepers(1);
    clock.Advance(base::kSecond * 30);
  }
  EXPECT_EQ(log.count("revocation list not refreshed; keeping the last one err=\"revocation list: 503 Service "
                          "Unavailable\" retry_in=1s"),
            1);
  EXPECT_EQ(log.count("retry_in=30s"), 2);
  for (int s : {2, 4, 8, 16}) EXPECT_EQ(log.count(fmt::format("retry_in={}s", s)), 1) << s;
  EXPECT_TRUE(id->Revoked(a)) << "the last list stays in force";
  EXPECT_FALSE(id->Revoked(b));
  cancel();
  watcher.join();
}

}  // namespace
}  // namespace pki

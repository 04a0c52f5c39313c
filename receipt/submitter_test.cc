#include "receipt/submitter.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log_capture.h"
#include "base/crypto/ed25519.h"
#include "base/fs.h"
#include "receipt/attestation_codec.h"
#include "pki/verifier.h"
#include "receipt/spool/spool.h"
#include "testing/ledger/tls_testing.h"
#include "testing/standin/child.h"
#include "testing/standin/closed_port.h"

namespace receipt {
namespace {

using ::testing::HasSubstr;

using base::log::CapturedLog;

struct Ledger {
  explicit Ledger(standin::Child c) : child(std::move(c)) {}
  standin::Child child;
  base::http::Client client;
  nlohmann::json state() {
    auto r = client.Get(base::Context(), child.url + "/standin/received");
    EXPECT_TRUE(r);
    return nlohmann::json::parse(*r->ReadAll());
  }
  // Has the next `count` posts answered with `status`. A failed ASSERT here leaves only this
  // helper, not the test that called it.
  void failNext(int status, int count) {
    auto r = client.Post(base::Context(), child.url + "/standin/fail", "application/json",
                         nlohmann::json{{"status", status}, {"count", count}}.dump());
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status(), 204);
  }
  int posts() { return state()["posts"].get<int>(); }
};

Ledger startLedger(std::vector<std::string> args = {}) {
  auto c = standin::Start(LEDGER_STANDIN, std::move(args));
  EXPECT_TRUE(c) << c.error().message();
  return Ledger{std::move(*c)};
}

// The key is made once per process and the other fields are fixed, so receipts differ by their
// request ID, which is also the key of their spool record.
Attestation signedReceipt(const std::string& id) {
  static const std::string key = base::crypto::Ed25519GenerateKey();
  Receipt r = Observe(id, base::Time::Unix(1'800'000'000), "m", "e", "public", "node-1", "gw-1", "req", "ans");
  return Attest(key, r);
}

class SubmitterTest : public ::testing::Test {
 protected:
  // The process ID and test name keep tests that run side by side out of each other's folders; the
  // removal clears what an earlier run under the same name may have left.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("submitter-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A submitter whose passes run only when the test calls Flush.
  std::unique_ptr<Submitter> make(const Ledger& l, std::string spool = "") {
    auto s = std::make_unique<Submitter>();
    // The trailing slash is deliberate: send must trim it before it appends the path.
    s->URL = l.child.url + "/";
    s->SpoolPath = std::move(spool);
    s->clock = &clock_;
    // The tick is waited out in real time, not on the fake clock, so an hour keeps timed passes
    // out of a test; Submit's wake-up still starts one.
    s->tick = base::kHour;
    s->logger = &log_.logger;
    return s;
  }
  std::string spoolPath() const { return (dir_ / "node.attestations.spool").string(); }

  std::filesystem::path dir_;
  // The submitter keeps plain pointers to the clock and the logger and still uses them while its
  // destructor commits the last receipts. As fixture members they outlive the submitters that test
  // bodies create.
  base::FakeClock clock_;
  CapturedLog log_;
};

// The limit on tries must be what ends this, not the TTL. The listed pauses add up to 120 s and
// bring the posts to 8; 32 more at 30 s each make 40 posts after 1080 s. The last step ends at
// 1110 s, well inside the default 30 minutes.
TEST_F(SubmitterTest, BacksOffThenGivesUpAfterFortyFailures) {
  Ledger ledger = startLedger({"-status", "503", "-count", "1000"});
  auto s = make(ledger);
  s->Submit(signedReceipt("r1"));
  s->Flush();
  ASSERT_EQ(ledger.posts(), 1);
  // Each pause counts from the failed send; a pass just before it ends sends nothing.
  const int pauses[] = {2, 4, 8, 16, 30, 30, 30};
  for (int p : pauses) {
    clock_.Advance(base::kSecond * p - base::kMillisecond);
    int before = ledger.posts();
    s->Flush();
    EXPECT_EQ(ledger.posts(), before) << "sent before its pause of " << p << "s ended";
    // Now the clock equals the entry's next time exactly, and an entry is held back only while
    // that time is still ahead.
    clock_.Advance(base::kMillisecond);
    s->Flush();
    EXPECT_EQ(ledger.posts(), before + 1) << "not sent after its pause of " << p << "s";
  }
  while (ledger.posts() < 40) {
    clock_.Advance(base::kSecond * 30);
    s->Flush();
  }
  // The fortieth failure only raises the entry's count to 40. The following pass sees the count
  // before it picks what to send, so it drops the entry without a forty-first post.
  EXPECT_EQ(s->Len(), 1u);
  EXPECT_EQ(log_.count("attestation not delivered; giving up"), 0);
  clock_.Advance(base::kSecond * 30);
  s->Flush();
  EXPECT_EQ(ledger.posts(), 40);
  EXPECT_EQ(s->Len(), 0u);
  EXPECT_EQ(log_.count("attestation not delivered; giving up request=r1 tries=40"), 1);
  EXPECT_GE(log_.count("ledger did not accept the attestation; will retry status=\"503 Service Unavailable\""), 40);
}

TEST_F(SubmitterTest, GivesUpOnceOlderThanItsTTL) {
  Ledger ledger = startLedger({"-status", "503", "-count", "1000"});
  auto s = make(ledger);
  s->TTL = base::kMinute;
  s->Submit(signedReceipt("old"));
  s->Flush();
  // At 61 s the entry is past its 60 s TTL and its 2 s back-off is over as well; expiry is checked
  // first, so it is dropped, not sent again.
  clock_.Advance(base::kMinute + base::kSecond);
  s->Flush();
  EXPECT_EQ(ledger.posts(), 1);
  EXPECT_EQ(s->Len(), 0u);
  EXPECT_EQ(log_.count("attestation not delivered; giving up request=old tries=1"), 1);
}

TEST_F(SubmitterTest, AnswersDecideBetweenRetryAndDone) {
  struct Case {
    int status;
    bool stays;
    const char* log;
  } cases[] = {
      {200, false, nullptr},
      {409, false, "receipt dispute or duplicate"},
      {400, false, "ledger refused attestation status=\"400 Bad Request\""},
      {404, false, "ledger refused attestation"},
      {401, true, "ledger did not accept the attestation; will retry"},
      {403, true, "ledger did not accept the attestation; will retry"},
      {429, true, "ledger did not accept the attestation; will retry"},
      {500, true, "ledger did not accept the attestation; will retry"},
  };
  Ledger ledger = startLedger();
  for (const auto& k : cases) {
    auto s = make(ledger, spoolPath());
    // Arms exactly one failure for the single post of this round, so none is left over for the
    // next case. A retried receipt is not posted twice, since its 2 s back-off cannot end while
    // the clock stands still. For 200 the count is 0, which arms nothing.
    ledger.failNext(k.status == 200 ? 500 : k.status, k.status == 200 ? 0 : 1);
    s->Submit(signedReceipt("c" + std::to_string(k.status)));
    s->Flush();
    EXPECT_EQ(s->Len(), k.stays ? 1u : 0u) << k.status;
    // The captured log spans all rounds and several statuses share a message, so the count is a
    // lower bound.
    if (k.log) {
      EXPECT_GE(log_.count(k.log), 1) << k.status;
    }
    s.reset();
    auto reopened = spool::Spool<Attestation>::Open(spoolPath());
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->values.size(), k.stays ? 1u : 0u) << k.status;
    (void)reopened->spool->Close();
    // A receipt that stays would otherwise be loaded by the next case's submitter and add to its
    // queue length.
    std::filesystem::remove(spoolPath());
  }
  EXPECT_EQ(make(ledger)->Len(), 0u);
}

TEST_F(SubmitterTest, UnreachableLedgerAndUnparsableAddress) {
  Ledger ledger = startLedger();
  const standin::ClosedPort gone;
  auto s = make(ledger);
  s->URL = gone.url();
  s->Submit(signedReceipt("down"));
  s->Flush();
  EXPECT_EQ(s->Len(), 1u);
  EXPECT_EQ(log_.count("ledger unreachable; will retry request=down"), 1);

  // An address that does not parse counts as done, not as a retry: the receipt leaves the queue
  // without a post.
  auto bad = make(ledger);
  bad->URL = "not a url";
  bad->Submit(signedReceipt("lost"));
  bad->Flush();
  EXPECT_EQ(bad->Len(), 0u);
}

TEST_F(SubmitterTest, FullQueueDropsTheOldestAndItsSpoolRecord) {
  // A busy ledger, so the background task, which Submit wakes, delivers nothing: with an
  // accepting one it could send "d" and drop its record before the spool is read.
  Ledger ledger = startLedger({"-status", "503", "-count", "1000"});
  auto s = make(ledger, spoolPath());
  s->Max = 3;
  // When "d" arrives the queue already holds three, so the front entry "a" goes, together with its
  // spool record, before "d" is added.
  for (const char* id : {"a", "b", "c", "d"}) s->Submit(signedReceipt(id));
  EXPECT_EQ(s->Len(), 3u);
  EXPECT_EQ(log_.count("attestation queue full; dropping the oldest request=a"), 1);
  s.reset();
  auto reopened = spool::Spool<Attestation>::Open(spoolPath());
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(reopened->spool->Get("a"));
  EXPECT_TRUE(reopened->spool->Get("d"));
}

TEST_F(SubmitterTest, SameRequestIDSharesOneSpoolRecord) {
  // Two refusals, one for the first send of each entry.
  Ledger ledger = startLedger({"-status", "503", "-count", "2"});
  auto s = make(ledger, spoolPath());
  s->Submit(signedReceipt("same"));
  s->Submit(signedReceipt("same"));
  s->Flush();  // both fail
  clock_.Advance(base::kSecond * 2);
  s->Flush();  // both delivered; the first delivery deletes the record
  // Queue entries are removed by their internal number, not by request ID, so each of the two
  // needs its own delivery to leave.
  EXPECT_EQ(s->Len(), 0u);
  s.reset();
  auto reopened = spool::Spool<Attestation>::Open(spoolPath());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->values.size(), 0u);
}

TEST_F(SubmitterTest, ReceiptsBuiltLaterAreTakenOffTheCallersThreadAndSpooled) {
  // A busy ledger keeps every receipt queued and spooled.
  Ledger ledger = startLedger({"-status", "503", "-count", "1000"});
  auto s = make(ledger, spoolPath());
  const auto caller = std::this_thread::get_id();
  // Atomic because the makers run on the committing thread. They hold references to these locals,
  // so Settle must return before the locals go away.
  std::atomic<int> built{0}, onCaller{0};
  for (int i = 0; i < 20; ++i) {
    s->SubmitLater([&, i]() -> std::optional<Attestation> {
      ++built;
      if (std::this_thread::get_id() == caller) ++onCaller;
      if (i % 5 == 4) return std::nullopt;  // a request that earns no receipt
      return signedReceipt("later-" + std::to_string(i));
    });
  }
  // Settle counts makers, not receipts, so the four that return nothing (4, 9, 14 and 19) cannot
  // keep it waiting; 16 receipts remain.
  s->Settle();
  EXPECT_EQ(built, 20);
  EXPECT_EQ(onCaller, 0);
  EXPECT_EQ(s->Len(), 16u);
  // Handed in just before the end: still spooled.
  s->SubmitLater([] { return std::optional<Attestation>(signedReceipt("last")); });
  // The destructor lets the committing thread empty its list of makers before it stops, so "last"
  // is written and makes the seventeenth record.
  s.reset();
  auto reopened = spool::Spool<Attestation>::Open(spoolPath());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->values.size(), 17u);
  EXPECT_TRUE(reopened->spool->Get("last"));
  EXPECT_FALSE(reopened->spool->Get("later-4"));
}

TEST_F(SubmitterTest, SpooledReceiptIsSentAfterARestart) {
  Ledger ledger = startLedger({"-status", "503", "-count", "1"});
  Attestation a = signedReceipt("kept");
  {
    auto s = make(ledger, spoolPath());
    s->Submit(a);
    s->Flush();
    EXPECT_EQ(s->Len(), 1u);
  }
  auto again = make(ledger, spoolPath());
  // Start loads the spool before it returns, so the log line can be checked at once. It does not
  // wake the delivery task, which leaves the send to Flush. Reloaded entries begin with no tries
  // and no pause, so this one is due although the clock has not moved.
  again->Start();
  EXPECT_EQ(log_.count("attestations from before the restart are queued count=1"), 1);
  again->Flush();
  EXPECT_EQ(again->Len(), 0u);
  auto got = ledger.state()["received"];
  ASSERT_EQ(got.size(), 1u);
  // Both sides pass through nlohmann::json, which sorts object keys, so this compares content and
  // not member order.
  EXPECT_EQ(got[0].dump(), nlohmann::json::parse(base::json::Canonical(a.ToJSON())).dump());
}

TEST_F(SubmitterTest, DeliveredReceiptsLeaveTheQueueAndTheSpool) {
  // More than one removal batch, so both a full batch and the rest at the pass's end count.
  Ledger ledger = startLedger();
  // A single sender would remove these as 32, 32 and a final 6; helpers that join gather batches
  // of their own.
  constexpr int kReceipts = 70;
  {
    auto s = make(ledger, spoolPath());
    for (int i = 0; i < kReceipts; ++i) s->Submit(signedReceipt("d" + std::to_string(i)));
    s->Flush();
    EXPECT_EQ(s->Len(), 0u);
  }
  EXPECT_EQ(ledger.state()["received"].size(), size_t(kReceipts));
  auto reopened = spool::Spool<Attestation>::Open(spoolPath());
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->values.empty());
}

TEST_F(SubmitterTest, UnusableSpoolKeepsTheQueueInMemory) {
  Ledger ledger = startLedger();
  std::filesystem::create_directories(dir_ / "blocker");
  auto s = make(ledger, (dir_ / "blocker").string());  // a folder, not a file
  // The spool is opened inside this first Submit, so the failure is already logged when it
  // returns. Without a spool, queueing and delivery go on and the writes to it are skipped.
  s->Submit(signedReceipt("mem"));
  EXPECT_EQ(log_.count("attestation spool unusable; queue kept in memory only"), 1);
  s->Flush();
  EXPECT_EQ(s->Len(), 0u);
  EXPECT_EQ(ledger.posts(), 1);
}

TEST_F(SubmitterTest, NeverMoreThanEightPostsInFlight) {
  // The hold makes a send outlast the 2 ms a pass runs alone. If one pass finds all 20, it sends
  // the first by itself, then calls in 7 helpers for the other 19 and goes on sending: 8 at once.
  Ledger ledger = startLedger({"-hold", "50ms"});
  auto s = make(ledger);
  for (int i = 0; i < 20; ++i) s->Submit(signedReceipt("p" + std::to_string(i)));
  s->Flush();
  auto st = ledger.state();
  EXPECT_EQ(st["posts"], 20);
  EXPECT_LE(st["max_in_flight"].get<int>(), 8);
  // How soon helpers wake is up to the scheduler, so only some overlap is required, not the full
  // eight.
  EXPECT_GE(st["max_in_flight"].get<int>(), 2) << "sends should overlap";
}

TEST_F(SubmitterTest, BackgroundTaskSendsWithoutBeingAsked) {
  Ledger ledger = startLedger();
  // Built without make, so it has the system clock, the one-second tick and the client that Start
  // creates by default; Flush is never called.
  Submitter s;
  s.URL = ledger.child.url;
  s.logger = &log_.logger;
  s.Submit(signedReceipt("bg"));
  // The submit wakes the task; wait on the ledger's own record, not a fixed time.
  for (int i = 0; i < 500 && ledger.state()["received"].empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ledger.state()["received"].size(), 1u);
}

TEST_F(SubmitterTest, PostsOverMutualTLSWithTheClientItIsGiven) {
  standin::ledger::TLSFiles tls;
  auto child = standin::Start(LEDGER_STANDIN, tls.args);
  ASSERT_TRUE(child) << child.error().message();
  const std::string url = "https://127.0.0.1:" + std::to_string(child->port);

  // A caller the ledger does not take receipts from: its handshake fails, and the
  // receipt waits for a retry.
  Ledger dummy{standin::Child{}};
  // The dummy only satisfies make, which needs a ledger to read an address from; the real address
  // replaces it before the first Submit.
  auto refused = make(dummy);
  refused->URL = url;
  refused->Client = tls.identity("gateway")->HTTPClient(pki::ExpectRole("ledger"));
  refused->Submit(signedReceipt("not-a-node"));
  refused->Flush();
  EXPECT_EQ(refused->Len(), 1u) << "a ledger that refuses the handshake is retried";
  // A failed handshake reaches send as a missing response, the same path as a closed port, hence
  // the same message and a retry.
  EXPECT_EQ(log_.count("ledger unreachable; will retry request=not-a-node"), 1);

  // The node's own client, as the node role builds it for its ledger.
  auto s = make(dummy);
  s->URL = url;
  s->Client = tls.identity("node")->HTTPClient(pki::ExpectRole("ledger"));
  s->Submit(signedReceipt("tls"));
  s->Flush();
  EXPECT_EQ(s->Len(), 0u);
  EXPECT_EQ(log_.count("request=tls"), 0) << "delivered without a warning";
  // Read through the node's client, whose identity this ledger has just accepted.
  auto got = s->Client->Get(base::Context(), url + "/standin/received");
  ASSERT_TRUE(got) << got.error().message();
  auto j = nlohmann::json::parse(*got->ReadAll());
  ASSERT_EQ(j["received"].size(), 1u);
  EXPECT_EQ(j["received"][0]["receipt"]["request_id"], "tls");
}

}  // namespace
}  // namespace receipt

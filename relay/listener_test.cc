/*
 * Runs the listener, and in one test a whole HTTPS server behind it, against a relay fixture whose
 * script sets how it treats successive offers. The tests then wait for entries in the relay's
 * record of events or in the captured log. Where back-off or renewal matters, a FakeClock replaces
 * real time and moves when a test advances it, so an offer that arrives without an advance shows
 * that the listener did not wait. The last test turns to Rank, which probes relays with the same
 * fixture.
 */
#include "relay/listener.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "base/crypto/ed25519.h"
#include "base/fs.h"
#include "base/http/server.h"
#include "base/log_capture.h"
#include "pki/ca.h"
#include "pki/identity.h"
#include "pki/peer.h"
#include "relay/relay_testing.h"

namespace relay {
namespace {

using testing::Certs;
using testing::Relay;
using testing::readSome;

// Waits for a log line holding every text of `parts`, up to 30 s.
bool awaitLog(base::log::CapturedLog& log, std::vector<std::string> parts, int count = 1) {
  // 3000 looks 10 ms apart, in real time even when the listener runs on a FakeClock. The lock is
  // dropped between looks so that logging can go on.
  for (int i = 0; i < 3000; i++) {
    int n = 0;
    {
      std::lock_guard lock(log.mu);
      for (const auto& l : log.lines) {
        bool all = true;
        for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
        n += all;
      }
    }
    if (n >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Listener, RelayLines) {
  struct Case {
    std::string name, script;
    std::function<void(Relay&, Listener&, base::FakeClock&, base::log::CapturedLog&)> check;
  };
  const std::vector<Case> cases = {
      {"go pairs and hands over the bytes after the line", "",
       [](Relay& relay, Listener& l, base::FakeClock&, base::log::CapturedLog&) {
         // 3 raw bytes and 12 of text make the 15 read below. A line reader that read ahead past
         // "GO\n" could swallow some of them before the splice starts.
         int gw = relay.gateway("\x16\x03\x01 first bytes");
         auto got = l.Accept();
         ASSERT_TRUE(got) << got.error().message();
         EXPECT_EQ(got->remote, relay.addr());
         EXPECT_EQ(readSome(got->fd, 15), "\x16\x03\x01 first bytes");
         EXPECT_TRUE(relay.await(R"(offer 1 sent "ACK\n")"));
         (void)::send(got->fd, "answer", 6, MSG_NOSIGNAL);
         EXPECT_EQ(readSome(gw, 6), "answer");
         ::close(got->fd);
         ::close(gw);
       }},
      {"punch without a direct path answers no candidates and renews at once",
       "punch:198.51.100.1:4000,198.51.100.2:4001",
       [](Relay& relay, Listener&, base::FakeClock&, base::log::CapturedLog& log) {
         EXPECT_TRUE(relay.await(R"(offer 1 sent "CANDS \n")"));
         // The clock is not advanced in this case, so a second offer can only come if the renewal
         // skips the back-off.
         EXPECT_TRUE(relay.await("offer 2 LISTEN"));
         EXPECT_FALSE(log.has("relay unreachable"));
       }},
      {"an unknown line backs off 1 s, then 2 s", "unknown:HELLO;unknown:PUNCH",
       [](Relay& relay, Listener&, base::FakeClock& clock, base::log::CapturedLog& log) {
         ASSERT_TRUE(awaitLog(log, {"relay unreachable; retrying", "err=\"relay: HELLO\"", "in=1s"}));
         EXPECT_TRUE(relay.await(R"(offer 1 sent "")"));
         clock.Advance(base::kSecond);
         // Without its trailing space "PUNCH" is no punch request, so this is a second refusal in
         // a row and the wait doubles.
         ASSERT_TRUE(awaitLog(log, {"relay unreachable; retrying", "err=\"relay: PUNCH\"", "in=2s"}));
         EXPECT_TRUE(relay.await("offer 2 LISTEN"));
       }},
      {"2048 bytes without a newline are too long", "long:2048",
       [](Relay&, Listener&, base::FakeClock&, base::log::CapturedLog& log) {
         // The 2048th byte reaches kRelayLineLimit, so the read fails without waiting for more.
         EXPECT_TRUE(awaitLog(log, {"relay unreachable; retrying", "err=\"line too long\"", "in=1s"}));
       }},
      {"2047 bytes and a newline are one line", "line:2047",
       [](Relay&, Listener&, base::FakeClock&, base::log::CapturedLog& log) {
         // At 2047 bytes the line is one short of the limit and gets through the reader. It is
         // then refused as unknown, which puts its own text in the log.
         ASSERT_TRUE(awaitLog(log, {"relay unreachable; retrying", "err=\"relay: xxxxxxxx"}));
         EXPECT_FALSE(log.has("line too long"));
       }},
      {"a refused handshake is retried with back-off", "refuse",
       [](Relay& relay, Listener&, base::FakeClock& clock, base::log::CapturedLog& log) {
         ASSERT_TRUE(awaitLog(log, {"relay unreachable; retrying", "in=1s"}));
         clock.Advance(base::kSecond);
         // Number 2, because the relay counts the refused handshake as offer 1.
         EXPECT_TRUE(relay.await("offer 2 LISTEN"));
       }},
      {"silence past Refresh renews without a warning", "silent",
       [](Relay& relay, Listener&, base::FakeClock& clock, base::log::CapturedLog& log) {
         ASSERT_TRUE(relay.await("offer 1 LISTEN"));
         // The watcher has to be asleep before the clock moves; time that passed earlier would not
         // count towards its 50 s.
         clock.AwaitSleepers(1);
         clock.Advance(base::kSecond * 50);
         EXPECT_TRUE(relay.await(R"(offer 1 sent "")"));
         EXPECT_TRUE(relay.await("offer 2 LISTEN"));
         EXPECT_FALSE(log.has("relay unreachable"));
       }},
  };
  Certs certs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::log::CapturedDefaultLog log;
    // The listener keeps a reference to this clock, so the clock is declared first and destroyed
    // after it.
    base::FakeClock clock;
    Relay relay(certs, c.script);
    // With a pool of one, offers follow one another, so their numbers and the back-off steps come
    // in a fixed order.
    auto l = ListenVia(base::Background(), certs.node, std::make_shared<Fixed>(relay.addr()), 1, nullptr, clock);
    c.check(relay, *l, clock, log);
    ASSERT_TRUE(l->Close());
  }
}

TEST(Listener, CloseEndsEveryOfferAndLeavesAcceptedConnectionsOpen) {
  Certs certs;
  Relay relay(certs, "");
  auto l = ListenVia(base::Background(), certs.node, std::make_shared<Fixed>(relay.addr()), 4, nullptr);
  int gw = relay.gateway("hello");
  auto got = l->Accept();
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(relay.await("offer 5 LISTEN"));  // the pool stands again at four

  ASSERT_TRUE(l->Close());  // returns although four offers still wait for their line
  auto after = l->Accept();
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(base::http::ErrListenerClosed));

  // Read only after Close: the detached splice thread owns the relay connection, so ending the
  // offers does not touch it.
  EXPECT_EQ(readSome(got->fd, 5), "hello");
  (void)::send(gw, "still open", 10, MSG_NOSIGNAL);
  EXPECT_EQ(readSome(got->fd, 10), "still open");
  ::close(got->fd);
  ::close(gw);
}

TEST(Listener, ThreeFailedDialsMoveTheOffersToTheNextRankedRelay) {
  Certs certs;
  base::log::CapturedDefaultLog log;
  base::FakeClock clock;
  Relay refusing(certs, "refuse;refuse;refuse", "refusing");
  Relay good(certs, "", "good");
  auto ranked = std::make_shared<Ranked>(std::vector<RelayInfo>{refusing.info(), good.info()});
  auto l = ListenVia(base::Background(), certs.node, ranked, 1, nullptr, clock);
  ASSERT_TRUE(awaitLog(log, {"relay unreachable; retrying", "in=1s"}));
  clock.Advance(base::kSecond);
  ASSERT_TRUE(awaitLog(log, {"relay unreachable; retrying", "in=2s"}));
  // The third failure makes the selector switch. keep then finds another current relay and retries
  // with neither a warning nor a sleep, so 1 s + 2 s is all the clock has to move, and three
  // failures leave two warnings.
  clock.Advance(base::kSecond * 2);
  EXPECT_TRUE(good.await("offer 1 LISTEN"));
  EXPECT_EQ(log.count("relay failing; switching from=" + refusing.addr() + " to=" + good.addr()), 1);
  EXPECT_EQ(log.count("relay unreachable; retrying"), 2) << "a switch retries at once";
  ASSERT_TRUE(l->Close());
}

// The node's API as it is served through a relay: mutual TLS end to end with the
// gateway, gateways only.
TEST(Listener, GatewaysReachTheNodeServerThroughTheRelay) {
  Certs certs;
  Relay relay(certs, "");
  base::http::ServerOptions opts;
  opts.tls = certs.node->ServerConfig(base::http::ClientAuth::Require);
  auto node = certs.node;
  base::http::Server srv(
      [node](base::http::ResponseWriter& w, base::http::Request& r) {
        auto peer = node->Peer(r.tls());
        // The handshake settles who the caller is; the role test here decides whether it may call.
        if (!peer || peer->Role != "gateway") return base::http::WriteError(w, "only gateways may call a node", 403);
        (void)w.Write("engine answer via " + r.remoteAddr());
      },
      opts);
  ASSERT_TRUE(srv.Serve(ListenVia(base::Background(), certs.node, std::make_shared<Fixed>(relay.addr()), 2, nullptr)));

  auto call = [&](const std::shared_ptr<pki::Identity>& caller) -> std::string {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond * 20);
    // This handshake runs over the paired stream, so its other end is the node's server and not
    // the relay, and the caller checks for the node role.
    auto conn = base::http::TLSConn::Client(ctx, relay.gateway(""), caller->ClientConfig(pki::ExpectRole("node")));
    if (!conn) return "handshake: " + conn.error().message();
    if (!(*conn)->WriteAll("GET /v1/models HTTP/1.1\r\nHost: node\r\nConnection: close\r\n\r\n")) return "write";
    std::string answer;
    char buf[4096];
    // The request asks for "Connection: close", so the server ends the stream after its answer and
    // the failing read ends the loop.
    for (base::Result<size_t> n; (n = (*conn)->Read(buf, sizeof buf));) answer.append(buf, *n);
    return answer;
  };
  std::string ok = call(certs.identity("gateway"));
  EXPECT_NE(ok.find("200 OK"), std::string::npos) << ok;
  // The server sees the relay's address as the remote one, because handOver puts it in the
  // accepted connection in place of the gateway's.
  EXPECT_NE(ok.find("engine answer via " + relay.addr()), std::string::npos) << ok;
  // This caller gets through the handshake, otherwise the text would start with "handshake:" and
  // hold no 403. The refusal comes from the handler's role test.
  std::string refused = call(certs.identity("relay"));
  EXPECT_NE(refused.find("403"), std::string::npos) << refused;
  EXPECT_NE(refused.find("only gateways may call a node"), std::string::npos) << refused;
  ASSERT_TRUE(srv.Shutdown(base::kSecond));
}

TEST(Rank, ProbesEachRelayOnceAndLeavesOutOneThatRefusesEveryHandshake) {
  Certs certs;
  Relay good(certs, "", "good");
  Relay refusing(certs, "refuse;refuse;refuse", "refusing");
  EXPECT_TRUE(Rank(base::Background(), *certs.node, {}).empty());
  // The good relay is listed twice but comes back once, and the refusing one is left out rather
  // than ranked last.
  auto ranked = Rank(base::Background(), *certs.node, {refusing.info(), good.info(), good.info()});
  EXPECT_EQ(ranked, (std::vector<RelayInfo>{good.info()}));
  for (int n = 1; n <= 3; n++) EXPECT_TRUE(good.await("offer " + std::to_string(n) + " closed"));
  std::lock_guard lock(good.mu);
  // rfind with position 0 gives 0 only for an event that starts with the text, so a fourth offer
  // anywhere in the record fails the test.
  for (const auto& e : good.events) EXPECT_NE(e.rfind("offer 4", 0), 0u) << "three tries of one relay, not six";
}

}  // namespace
}  // namespace relay

/*
 * Runs the direct path over real sockets: building candidates, asking a relay for the reflexive
 * address, punching and serving HTTP/3. The relay is a helper that logs what it receives and
 * sends, and the tests wait for its lines and compare them. Tests of exact timing run the call on
 * a second thread and step a fake clock, waiting for a sleeper before each step. Most HTTP/3 tests
 * use the H3 fixture, which serves on its own thread and joins it at the end; a test that joins
 * the thread itself must put a new one in its place.
 */
#include "relay/direct.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/context.h"
#include "base/crypto/hash.h"
#include "base/http/handler.h"
#include "pki/peer.h"
#include "relay/listener.h"
#include "relay/quic/quic.h"
#include "relay/relay_testing.h"

namespace relay {
namespace {

using relay::testing::Certs;
using relay::testing::Relay;

// Options for a client that presents the certificate of `id`, which the server's handshake
// demands.
quic::ClientOptions as(const pki::Identity& id) {
  quic::ClientOptions o;
  o.certificate = quic::CertKey{id.Cert()->tls->chain(), id.Key()};
  o.timeout = base::kSecond * 10;
  return o;
}

TEST(Candidates, ReflexiveFirstThenIPv4InterfacesWithoutLinkLocalOrDuplicates) {
  struct Case {
    std::string name;
    std::optional<std::string> reflexive;
    std::vector<std::string> interfaces;
    std::string want;
  };
  std::vector<Case> cases = {
      {"the system's list in its order",
       "198.51.100.20:61000",
       {"192.168.1.5", "169.254.3.3", "127.0.0.1", "fe80::1c2:3ff:fe04:506"},
       "198.51.100.20:61000,192.168.1.5:50000,127.0.0.1:50000"},
      {"no reflexive address", std::nullopt, {"10.0.0.2", "127.0.0.1"}, "10.0.0.2:50000,127.0.0.1:50000"},
      {"an address on two interfaces, and the reflexive one again",
       "10.0.0.2:50000",
       {"10.0.0.2", "127.0.0.1", "10.0.0.2"},
       "10.0.0.2:50000,127.0.0.1:50000"},
      {"interfaces unreadable", "198.51.100.20:61000", {}, "198.51.100.20:61000"},
  };
  for (const auto& c : cases) {
    auto got = candidateList(c.reflexive, c.interfaces, 50000);
    std::string joined;
    for (size_t i = 0; i < got.size(); i++) joined += (i ? "," : "") + got[i];
    EXPECT_EQ(joined, c.want) << c.name;
  }
}

TEST(Reflexive, QueriesAre28BytesAndOnlyAThreeFieldAnswerWithOurNonceCounts) {
  struct Case {
    std::string script;
    std::string name;
  };
  for (const Case& c : std::vector<Case>{{"ok", "spaces"},
                                         {"tabs", "tabs"},
                                         {"newlines", "newlines"},
                                         {"nonce+four+ok", "another nonce and four fields skipped"}}) {
    Certs certs;
    Relay relay(certs, "", "relay", {"-reflect", c.script});
    auto d = NewDirect(certs.node, 0);
    ASSERT_TRUE(d) << d.error().message();
    auto got = (*d)->Reflexive(base::Background(), relay.addr());
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    // Nothing translates addresses on loopback, so the address seen from outside is the socket's
    // own.
    EXPECT_EQ(*got, "127.0.0.1:" + std::to_string((*d)->LocalPort())) << c.name;
    ASSERT_TRUE(relay.awaitPrefix("who ", 1));
    auto who = relay.matching("who ");
    // One query is enough even where wrong answers come first: Reflexive throws them away and goes
    // on reading in the same window instead of sending again.
    ASSERT_EQ(who.size(), 1u) << c.name;
    // 28 is the datagram's length, 12 bytes of prefix and 16 of nonce; the 0 after it is the
    // leading byte.
    EXPECT_TRUE(RE2::FullMatch(who[0], "who 28 0 TAMSEL-WHO [0-9a-f]{16}")) << who[0];
  }
}

TEST(Reflexive, SkippedAnswersRunOutAfterOneAndAHalfSecondsOfResends) {
  Certs certs;
  Relay relay(certs, "", "relay", {"-reflect", "nonce+four,nonce+four,nonce+four,nonce+four,nonce+four,nonce"});
  // Declared before `d`, which keeps a reference to it and so must be destroyed first.
  base::FakeClock clock;
  auto d = NewDirect(certs.node, 0, clock);
  ASSERT_TRUE(d);
  std::optional<base::Result<std::string>> got;
  std::thread q([&] { got = (*d)->Reflexive(base::Background(), relay.addr()); });
  // One query every 300 ms on the clock, five in the 1.5 s.
  for (size_t i = 1; i <= 5; i++) {
    ASSERT_TRUE(relay.awaitPrefix("who ", i));
    // The watcher has to be asleep before the clock moves. If the step came first, its 300 ms
    // would begin after the step and the window would end one step late. Sends fall at 0, 300,
    // 600, 900 and 1200 ms; the fifth step reaches 1500 ms, where the loop ends.
    clock.AwaitSleepers(1);
    clock.Advance(base::kMillisecond * 300);
  }
  q.join();
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().message(), "relay did not reflect our address");
  auto who = relay.matching("who ");
  ASSERT_EQ(who.size(), 5u);
  for (const auto& w : who) EXPECT_EQ(w, who[0]) << "one nonce for the whole query";
}

TEST(Punch, SendsThirteenBytesToEveryAddressEvery100ms) {
  Certs certs;
  Relay relay(certs, "");
  base::FakeClock clock;
  auto d = NewDirect(certs.node, 0, clock);
  ASSERT_TRUE(d);
  std::string self = relay.addr(), sink = "127.0.0.1:" + std::to_string(relay.sinkPort);
  // The ".invalid" name never resolves, so punch drops it and still serves the addresses on either
  // side of it.
  std::thread p([&] { (*d)->punch({self, "no-such-host.invalid:1", sink}, base::kSecond * 4); });
  // Each round sends and then sleeps 100 ms. The sends fall at 0 to 3900 ms, and the 40th step
  // reaches 4 s, where punch returns.
  for (int i = 0; i < 40; i++) {
    clock.AwaitSleepers(1);
    clock.Advance(base::kMillisecond * 100);
  }
  p.join();
  std::string selfLine = fmt::format("punch {} 13 0 TAMSEL-PUNCH", relay.child.port);
  std::string sinkLine = fmt::format("punch {} 13 0 TAMSEL-PUNCH", relay.sinkPort);
  ASSERT_TRUE(relay.await(selfLine, 40));
  ASSERT_TRUE(relay.await(sinkLine, 40));
  // Two addresses that resolve, 40 rounds each; a higher count would mean packets beyond the 4 s.
  EXPECT_EQ(relay.matching("punch ").size(), 80u);
}

// A relay offer that gets "PUNCH " is answered with our candidates, and the punches go out.
TEST(Punch, ARelayPunchRequestGetsOurCandidatesAndPunches) {
  Certs certs;
  Relay relay(certs, "punch:SINK,SELF");
  auto d = NewDirect(certs.node, 0);
  ASSERT_TRUE(d);
  auto l = ListenVia(base::Background(), certs.node, std::make_shared<Fixed>(relay.addr()), 1, d->get());
  ASSERT_TRUE(relay.awaitPrefix("offer 1 sent ", 1));
  std::string sent = relay.matching("offer 1 sent ")[0];
  std::string port = std::to_string((*d)->LocalPort());
  // The reflexive address comes first, here loopback with the socket's port, and then whatever
  // other IPv4 addresses the machine has, all with the same port. The log shows the line quoted,
  // so its newline appears as a backslash and an n.
  EXPECT_TRUE(RE2::FullMatch(sent, "offer 1 sent \"CANDS 127\\.0\\.0\\.1:" + port + "(,[0-9.]+:" + port + ")*\\\\n\""))
      << sent;
  std::string sinkLine = fmt::format("punch {} 13 0 TAMSEL-PUNCH", relay.sinkPort);
  // This test runs on the real clock, so it asks for half the expected packets and leaves room for
  // a slow machine.
  EXPECT_TRUE(relay.await(sinkLine, 20)) << "about 40 in 4 s";
  (void)l->Close();
}

TEST(Reflexive, TwoPunchRequestsAtOnceQueryOneAfterTheOther) {
  Certs certs;
  // Both offers get a punch request, and each answer needs a reflexive query. The ten silent
  // entries match the most the two can send, five each, so both queries run to their end.
  Relay relay(certs, "punch:SINK;punch:SINK", "relay",
              {"-reflect", "silent,silent,silent,silent,silent,silent,silent,silent,silent,silent"});
  auto d = NewDirect(certs.node, 0);
  ASSERT_TRUE(d);
  auto l = ListenVia(base::Background(), certs.node, std::make_shared<Fixed>(relay.addr()), 2, d->get());
  // An offer answers only after its query has ended, so with both answers seen no more "who"
  // packets are to come.
  ASSERT_TRUE(relay.awaitPrefix("offer 2 sent ", 1));
  ASSERT_TRUE(relay.awaitPrefix("offer 1 sent ", 1));
  (void)l->Close();
  // Each query sends until its 1.5 s are up, once every 300 ms: five times on an idle
  // machine, fewer when a resend comes late. What must hold is the order: all of one
  // query's packets (one nonce), then all of the other's (a fresh one).
  auto who = relay.matching("who ");
  ASSERT_GE(who.size(), 2u);
  size_t runs = 1;
  // Counts the stretches of equal packets. A A A B B gives 2; queries that overlap, as in A B A,
  // give 3 or more, and a shared nonce gives 1.
  for (size_t i = 1; i < who.size(); i++) runs += who[i] != who[i - 1];
  EXPECT_EQ(runs, 2u) << "the second query began before the first ended, or used the first one's nonce: "
                      << ::testing::PrintToString(who);
  EXPECT_LE(who.size(), 10u);
}

// The real interface list, in a network namespace of our own with loopback and one dummy
// address: the candidates are exactly those two.
TEST(Candidates, RealInterfacesInANamespace) {
  // The test runs its own binary again inside the namespace, and this variable tells the inner run
  // apart. Its value is the file for the result, since the inner run's output goes to /dev/null.
  if (const char* inner = std::getenv("DIRECT_TEST_IN_NAMESPACE")) {
    Certs certs;
    auto d = NewDirect(certs.node, 0);
    ASSERT_TRUE(d);
    // No relay listens there, so the query runs out and only the interface addresses are left in
    // the list.
    auto got = (*d)->Candidates(base::Background(), "127.0.0.1:1");
    std::ofstream(inner) << fmt::format("{}", fmt::join(got, ",")) << "\n" << (*d)->LocalPort() << "\n";
    return;
  }
  std::string out = ::testing::TempDir() + "direct-ns-" + std::to_string(::getpid());
  std::string self = "/proc/self/exe";
  char exe[4096] = {};
  // The path is resolved here because the shell would otherwise follow /proc/self/exe to itself.
  // readlink writes no terminator; the zeroed buffer and the byte held back supply it.
  ASSERT_GT(::readlink(self.c_str(), exe, sizeof exe - 1), 0);
  // A dummy link where the kernel has the module, else one end of a veth pair.
  const std::string setup =
      "ip link set lo up && (ip link add d0 type dummy 2>/dev/null || ip link add d0 type veth peer name d1) && "
      "ip addr add 10.77.0.5/24 dev d0 && ip link set d0 up";
  // A trial run of the set-up alone, in a namespace of its own. It tells a machine that cannot do
  // this, which skips, from a real failure in the second run.
  if (std::system(("unshare -rn sh -c '" + setup + "' >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "no network namespace with a dummy or veth link can be made here (unshare -rn, ip link add)";
  }
  std::string cmd = fmt::format(
      "unshare -rn sh -c '{} && DIRECT_TEST_IN_NAMESPACE={} exec {} "
      "--gtest_filter=Candidates.RealInterfacesInANamespace' >/dev/null 2>&1",
      setup, out, exe);
  // The shell hands over to the test binary with exec, so a failed check in the inner run shows up
  // here as a non-zero status.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(out);
  std::string cands, port;
  std::getline(in, cands);
  std::getline(in, port);
  std::remove(out.c_str());
  EXPECT_EQ(cands, "127.0.0.1:" + port + ",10.77.0.5:" + port) << "loopback first as the system lists it";
}

// A node serving HTTP/3 on a free port for the life of the object. `served` is written by the
// serving thread, so it may be read only after that thread is joined. State that a handler
// captures by reference must be declared before the fixture, so that it outlives the server.
struct H3 {
  Certs certs;
  std::unique_ptr<Direct> d;
  base::Context ctx;
  base::CancelFunc cancel;
  std::thread serve;
  base::Result<void> served;

  explicit H3(base::http::Handler h) {
    auto made = NewDirect(certs.node, 0);
    if (!made) abort();
    d = std::move(*made);
    std::tie(ctx, cancel) = base::WithCancel(base::Background());
    serve = std::thread([this, h] { served = d->ServeHTTP3(ctx, h); });
  }
  // Joins without asking whether the thread is joinable, so `serve` must hold a thread that has
  // not been joined yet. The join comes before `d` is destroyed, because ServeHTTP3 is still using
  // it.
  ~H3() {
    cancel();
    serve.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(d->LocalPort()); }
};

// Sends the body back as it arrives, up to 64 KiB at a time, and reports in headers what the
// server knows of the peer and the protocol. The headers are set before the first write, which
// sends the head.
void echo(base::http::ResponseWriter& w, base::http::Request& r) {
  w.header().Set("X-Peer", r.tls() && !r.tls()->peerCertificates.empty() ? "chain" : "none");
  w.header().Set("X-Proto", r.proto());
  char buf[65536];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n || *n == 0) return;
    if (!w.Write(std::string_view(buf, *n))) return;
  }
}

TEST(ServeHTTP3, PingEchoAndTheClientCertificate) {
  H3 srv(echo);
  auto gw = srv.certs.identity("gateway");
  auto c = quic::Client::Dial(srv.addr(), as(*gw));
  ASSERT_TRUE(c) << c.error().message();

  auto ping = (*c)->Do("GET", "/.tamsel/ping", {}, "");
  ASSERT_TRUE(ping) << ping.error().message();
  EXPECT_EQ(ping->status, 204);
  EXPECT_EQ(ping->body, "");

  // 8 MiB, at least 128 rounds of echo's buffer, so request and answer both stream instead of
  // fitting in one read.
  std::string big = base::crypto::RandomBytes(8 << 20);
  auto got = (*c)->Do("POST", "/echo", {{"Content-Type", "application/octet-stream"}}, big);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->get("x-peer"), "chain");
  EXPECT_EQ(got->get("x-proto"), "HTTP/3");
  // Compared as a plain condition, so that a failure prints the two sizes and not 8 MiB of random
  // bytes.
  EXPECT_TRUE(got->body == big) << "echoed " << got->body.size() << " of " << big.size() << " bytes";

  // A request head above 1 MiB, in fields of a size QPACK takes.
  std::vector<std::pair<std::string, std::string>> fields;
  // 130 fields of 8 KiB make 1040 KiB of values alone, just over the 1024 KiB limit.
  for (int i = 0; i < 130; i++) fields.emplace_back("x-big-" + std::to_string(i), std::string(8 << 10, 'a'));
  auto c2 = quic::Client::Dial(srv.addr(), as(*gw));
  ASSERT_TRUE(c2);
  auto big431 = (*c2)->Do("GET", "/", fields, "");
  ASSERT_TRUE(big431) << big431.error().message();
  EXPECT_EQ(big431->status, 431);
}

// ngtcp2 greases the fixed bit of its packets, so some short-header packets begin with 0
// like a plain datagram; those must still reach their connection.
TEST(ServeHTTP3, PacketsBeginningWithZeroReachTheirConnectionAndPlainDatagramsTheReader) {
  Certs certs;
  auto ep = quic::Endpoint::Open(0);
  ASSERT_TRUE(ep) << ep.error().message();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> plain;
  (*ep)->SetPlainReader([&](std::string_view d, const sockaddr_in&) {
    std::lock_guard lock(mu);
    plain.emplace_back(d);
    cv.notify_all();
  });
  quic::ServerOptions o;
  o.certificate = [&] { return quic::CertKey{certs.node->Cert()->tls->chain(), certs.node->Key()}; };
  o.verifyPeer = certs.node->ServerConfig(base::http::ClientAuth::Require).verifyPeer;
  ASSERT_TRUE((*ep)->Serve(o, [](base::http::ResponseWriter& w, base::http::Request&) { (void)w.Write("ok"); }));
  const std::string addr = "127.0.0.1:" + std::to_string((*ep)->LocalPort());
  // About half of ngtcp2's connections grease; some 200 packets from each of 16 make a
  // packet that begins with 0 all but certain.
  auto gw = certs.identity("gateway");
  // Each round dials anew, because whether packets are greased is settled per connection.
  for (int conn = 0; conn < 16; conn++) {
    auto c = quic::Client::Dial(addr, as(*gw));
    ASSERT_TRUE(c) << c.error().message();
    for (int i = 0; i < 100; i++) {
      auto r = (*c)->Do("GET", "/", {}, "");
      ASSERT_TRUE(r) << conn << "/" << i << ": " << r.error().message();
      ASSERT_EQ(r->body, "ok");
    }
  }
  {
    // Checked before the test sends a datagram of its own, so anything found here can only have
    // come from the QUIC traffic.
    std::lock_guard lock(mu);
    EXPECT_EQ(plain.size(), 0u) << "QUIC packets were taken for plain datagrams";
  }

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto to = quic::ResolveUDP(addr);
  ASSERT_TRUE(to);
  // The explicit length keeps the leading zero byte, which marks the datagram as plain. The text
  // after it is none of the path's own messages: the endpoint passes it on whatever it says.
  const std::string punch("\0punch", 6);
  ASSERT_EQ(::sendto(fd, punch.data(), punch.size(), 0, reinterpret_cast<const sockaddr*>(&*to), sizeof *to), 6);
  ::close(fd);
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !plain.empty(); }));
  EXPECT_EQ(plain, std::vector<std::string>{punch});
  // The reader callback takes `mu`, so the lock is not held across Close.
  lock.unlock();
  (*ep)->Close();
}

TEST(ServeHTTP3, WithoutAClientCertificateTheHandshakeFails) {
  H3 srv(echo);
  quic::ClientOptions o;
  o.timeout = base::kSecond * 5;
  auto c = quic::Client::Dial(srv.addr(), o);
  EXPECT_FALSE(c);
  // A certificate of another CA fails the peer check.
  Certs other;
  auto stranger = quic::Client::Dial(srv.addr(), as(*other.identity("gateway")));
  EXPECT_FALSE(stranger);
}

TEST(ServeHTTP3, ARenewedCertificateIsPresentedFromTheNextHandshake) {
  H3 srv(echo);
  auto gw = srv.certs.identity("gateway");
  auto first = quic::Client::Dial(srv.addr(), as(*gw));
  ASSERT_TRUE(first) << first.error().message();
  // Entry 0 of the chain is the node's own certificate.
  const std::string before = (*first)->ServerChain().at(0);
  EXPECT_EQ(before, srv.certs.node->Cert()->tls->chain().at(0));

  // Issued for the same key, so the certificate is all that changes. `first` stays open meanwhile;
  // only the second dial makes a new handshake and asks for the certificate again.
  auto pem = srv.certs.ca->Issue(base::crypto::Ed25519PublicOf(srv.certs.node->Key()), "node", base::kHour * 2);
  ASSERT_TRUE(pem);
  ASSERT_TRUE(srv.certs.node->SetCert(*pem));
  auto second = quic::Client::Dial(srv.addr(), as(*gw));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE((*second)->ServerChain().at(0), before);
  EXPECT_EQ((*second)->ServerChain().at(0), srv.certs.node->Cert()->tls->chain().at(0));
}

TEST(ServeHTTP3, AnswersStreamPieceByPiece) {
  std::mutex mu;
  std::condition_variable cv;
  int acked = 0;
  H3 srv([&](base::http::ResponseWriter& w, base::http::Request&) {
    for (int i = 0; i < 3; i++) {
      (void)w.Write("piece " + std::to_string(i) + "\n");
      (void)w.Flush();
      // The next piece waits until the client has seen this one.
      std::unique_lock lock(mu);
      // Piece 0 is released once `acked` is 1, piece 1 once it is 2. If the server held pieces
      // back, no acknowledgement would come; the 10 s limit then lets the handler go on, and the
      // comparison of the pieces fails instead of the test hanging.
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return acked > i; });
    }
  });
  auto c = quic::Client::Dial(srv.addr(), as(*srv.certs.identity("gateway")));
  ASSERT_TRUE(c);
  std::vector<std::string> pieces;
  auto got = (*c)->Do("GET", "/stream", {}, "", [&](std::string_view p) {
    pieces.emplace_back(p);
    std::lock_guard lock(mu);
    acked++;
    cv.notify_all();
  });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(pieces, ::testing::ElementsAre("piece 0\n", "piece 1\n", "piece 2\n"));
}

TEST(ServeHTTP3, DeclaredTrailersFollowTheBody) {
  H3 srv([](base::http::ResponseWriter& w, base::http::Request&) {
    w.DeclareTrailer("X-Duvra-Usage");
    (void)w.Write("answer");
    w.SetTrailer("X-Duvra-Usage", "12,34");
    // Never declared, so it must not reach the client. The declared name arrives in lower case, as
    // HTTP/3 requires of field names.
    w.SetTrailer("X-Undeclared", "no");
  });
  auto c = quic::Client::Dial(srv.addr(), as(*srv.certs.identity("gateway")));
  ASSERT_TRUE(c);
  auto got = (*c)->Do("GET", "/", {}, "");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, "answer");
  using Field = std::pair<std::string, std::string>;
  EXPECT_THAT(got->trailer, ::testing::ElementsAre(Field{"x-duvra-usage", "12,34"}));
}

TEST(ServeHTTP3, ShutdownLetsARunningRequestFinish) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  H3 srv([&](base::http::ResponseWriter& w, base::http::Request&) {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
    (void)w.Write("done");
  });
  auto c = quic::Client::Dial(srv.addr(), as(*srv.certs.identity("gateway")));
  ASSERT_TRUE(c);
  // Starts as an error, so the checks below pass only if the call really stored an answer.
  base::Result<quic::ClientResponse> got = base::Error("not run");
  std::thread call([&] { got = (*c)->Do("GET", "/slow", {}, ""); });
  {
    std::unique_lock lock(mu);
    // Waits until the handler is running, so that the cancel below meets a request already in
    // progress.
    cv.wait(lock, [&] { return entered; });
  }
  srv.cancel();
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  call.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "done");
  c->reset();  // its close ends the wait for the last acknowledgements
  srv.serve.join();
  EXPECT_TRUE(srv.served);
  // The destructor joins `serve` again, and joining a thread that was already joined throws; an
  // empty thread gives it something to join.
  srv.serve = std::thread([] {});
}

TEST(ServeHTTP3, EndsWithoutErrorWhenItsContextEnds) {
  auto srv = std::make_unique<H3>(echo);
  // Nothing waits for the server to be up, so the cancel may come before or after serving begins;
  // both orders must end without an error.
  srv->cancel();
  srv->serve.join();
  EXPECT_TRUE(srv->served);
  srv->serve = std::thread([] {});
}

}  // namespace
}  // namespace relay

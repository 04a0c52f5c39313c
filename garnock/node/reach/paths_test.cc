// The path router: its candidates, its dialling, the accounting of real requests, the
// probes through fronts, and the front list it keeps and caches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/log_capture.h"
#include "garnock/node/reach/lists.h"
#include "garnock/node/reach/paths.h"
#include "garnock/records/signed_list.h"
#include "garnock/test_support/controller_testing.h"
#include "pki/dial.h"
#include "pki/enroll.h"
#include "testing/standin/child.h"
#include "testing/standin/closed_port.h"

namespace garnock {
namespace {

using Addrs = std::vector<std::string>;

// front_standin with its "conn <n>" lines counted as they come.
struct front {
  standin::Child child;
  std::string addr;
  // Guards conns, which the reader thread writes and the test thread reads.
  std::mutex mu;
  std::condition_variable cv;
  int conns = 0;
  std::thread reader;

  explicit front(std::vector<std::string> args) {
    child = standin::MustStart(FRONT_STANDIN, std::move(args));
    addr = "127.0.0.1:" + std::to_string(child.port);
    reader = std::thread([this] {
      char ch;
      // Reads byte by byte and counts line ends; the loop stops when the child's output closes or
      // the read fails.
      while (::read(child.process->outputFd(), &ch, 1) == 1) {
        if (ch != '\n') continue;
        std::lock_guard lock(mu);
        conns++;
        cv.notify_all();
      }
    });
  }
  ~front() {
    // Killing the child closes its output, which lets the reader's loop end; joining first would
    // wait for as long as the child runs.
    kill();
    reader.join();
  }
  void kill() {
    // The result is ignored because a test may already have killed the child before the destructor
    // does so again.
    if (child.process) (void)child.process->Kill();
  }
  int connections() {
    std::lock_guard lock(mu);
    return conns;
  }
  bool awaitConnections(int n) {
    std::unique_lock lock(mu);
    // `n` is a total since the child started, not a number of new connections. The limit turns a
    // missing connection into a failed test instead of a hang.
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return conns >= n; });
  }
};

// Clears the process-wide dial hook that startPaths installs.
struct dialReset {
  // The installed hook holds the router, and a destructor runs even when an ASSERT leaves the test
  // early, so the next test starts without it.
  ~dialReset() { pki::SetDial({}); }
};

TEST(PathRouter, AddressesAndCandidates) {
  struct hp {
    const char* url;
    // Exactly one of the two is set in each row; an empty `err` means that the URL must be
    // accepted.
    std::string want, err;
  };
  const hp cases[] = {
      {"https://203.0.113.9", "203.0.113.9:443", ""},
      {"https://[2001:db8::1]:8443/x", "[2001:db8::1]:8443", ""},
      {"https://ctl.example:8443", "ctl.example:8443", ""},
      {"http://203.0.113.9:443", "", "path selection needs an https controller URL"},
  };
  for (const hp& c : cases) {
    auto got = hostPort(c.url);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.url << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.url;
    } else {
      ASSERT_FALSE(got) << c.url;
      EXPECT_EQ(got.error().message(), c.err) << c.url;
    }
  }
  // Covers surrounding blanks, an entry of blanks alone and a repeat; two addresses remain, in
  // their first order.
  const Addrs seeds = splitAddrs(" 198.51.100.1:443 , ,198.51.100.2:443, 198.51.100.1:443 ");
  EXPECT_EQ(seeds, (Addrs{"198.51.100.1:443", "198.51.100.2:443"}));
  // An empty TLS configuration is enough here, since nothing is probed.
  auto r = newPathRouter("203.0.113.9:443", seeds, {});
  EXPECT_EQ(r->sel->Addrs(), (Addrs{"198.51.100.1:443", "198.51.100.2:443", "203.0.113.9:443"}));
  EXPECT_EQ(newPathRouter("c:1", {"c:1", "f:1"}, {})->sel->Addrs(), (Addrs{"c:1", "f:1"})) << "core not repeated";
}

TEST(PathRouter, StartTakesTheCachedListOverTheSeeds) {
  dialReset reset;
  testing::tlsRig rig;
  base::fs::TempDir dir;
  // Nothing listens on these ports, so the first round can only settle on the core.
  standin::ClosedPort f1, f2, seed;
  const std::string cache = dir.Path("node.fronts.json");
  // The two times are 86,400 seconds, one day, apart and long past, so the list is usable only
  // because loadFronts ignores expiry.
  FrontList list{base::Time::Unix(1'000'000'000), base::Time::Unix(1'000'086'400), {{f1.addr(), ""}, {f2.addr(), "x"}}};
  const std::string body = base::json::Canonical(list.ToJSON());
  auto sig = rig.ca->SignChained(body);
  ASSERT_TRUE(sig);
  const std::string good = base::json::Canonical(SignedRelayList{body, sig->signature, ""}.ToJSON());
  std::string tampered = good;
  // The searched text is 13 characters long, so an offset of 14 lands on the second character of
  // the signature. Flipping one bit there spoils the signature while the signed body stays the
  // same.
  tampered[tampered.find("\"signature\":\"") + 14] ^= 1;
  auto core = hostPort(rig.url);
  ASSERT_TRUE(core);

  struct tc {
    const char* name;
    std::string cacheFile;  // empty: none
    Addrs want;
  };
  const tc cases[] = {
      {"an old but signed cache", good, {f1.addr(), f2.addr(), *core}},
      {"a badly signed cache", tampered, {seed.addr(), *core}},
      {"no cache", "", {seed.addr(), *core}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::fs::Remove(cache);
    if (!c.cacheFile.empty()) {
      ASSERT_TRUE(base::fs::WriteAtomic(cache, c.cacheFile));
    }
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread rounds;
    // The blank and the trailing comma around the seed check that startPaths cleans the list
    // through splitAddrs.
    auto r = startPaths(ctx, rig.ca->PEM, {.controllerURL = rig.url, .frontsSeed = " " + seed.addr() + ", ", .cachePath = cache},
                        rounds);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)->sel->Addrs(), c.want);
    EXPECT_EQ((*r)->sel->Current(), *core) << "the first round found the only path that answers";
    // The thread is waiting out its first period of 60 seconds; cancelling wakes it, so the join
    // returns promptly.
    cancel();
    rounds.join();
  }

  // Both calls below fail before startPaths assigns the thread, so it stays empty and needs no
  // join.
  std::thread rounds;
  auto http = startPaths(base::Background(), rig.ca->PEM, {.controllerURL = "http://127.0.0.1:1"}, rounds);
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().message(), "path selection needs an https controller URL");
  auto badCA = startPaths(base::Background(), "no pem", {.controllerURL = rig.url}, rounds);
  ASSERT_FALSE(badCA);
  EXPECT_EQ(badCA.error().message(), "bad CA PEM");
}

TEST(PathRouter, DialWalksOnAfterThreeFailures) {
  base::log::CapturedDefaultLog log;
  standin::ClosedPort dead, core;
  testing::tlsRig rig;  // some server that accepts connections
  const std::string live = *hostPort(rig.url);
  auto ctx = base::Background();

  // The dead address comes first and is therefore current at the start, with the core appended
  // last. Dial fails there three times, the selector switches, and the fourth attempt connects to
  // the live server within the same call.
  auto r = newPathRouter(core.addr(), {dead.addr(), live}, {});
  auto fd = r->Dial(ctx, "tcp", core.addr());
  ASSERT_TRUE(fd) << fd.error().message();
  ::close(*fd);
  EXPECT_EQ(r->sel->Current(), live);
  EXPECT_EQ(log.count("controller path switched from=" + dead.addr() + " to=" + live), 1);

  // With the core as the only candidate every attempt goes to it, and it stays current.
  auto alone = newPathRouter(core.addr(), {}, {});
  // All attempts of this one call fail on the same address, as the selector has no other to move
  // to.
  EXPECT_FALSE(alone->Dial(ctx, "tcp", core.addr()));
  EXPECT_EQ(alone->sel->Current(), core.addr());

  // Another address (the ledger's, say) is dialled as it is, whatever is current.
  auto direct = r->Dial(ctx, "tcp", dead.addr());
  EXPECT_FALSE(direct);
  EXPECT_EQ(r->sel->Current(), live) << "a direct dial reports nothing";
}

TEST(PathRouter, ProbeNeedsThisNetworksController) {
  testing::tlsRig rig;
  // Passes connections through to the rig's controller, so the handshake ends at a certificate of
  // the expected CA.
  front through({"-to", *hostPort(rig.url)});
  front other({"-other-ca"});
  auto probeTL = pki::BootstrapConfig(rig.ca->PEM);
  ASSERT_TRUE(probeTL);
  auto r = newPathRouter(*hostPort(rig.url), {through.addr, other.addr}, *probeTL);
  auto ctx = base::Background();
  EXPECT_TRUE(r->probe(ctx, through.addr));
  EXPECT_FALSE(r->probe(ctx, other.addr));
  r->sel->Round(ctx, [&](const base::Context& c, const std::string& a) { return r->probe(c, a); });
  // Loss is a fraction: 1.0 means that every try of the round was lost, 0.0 that none was.
  EXPECT_EQ(r->sel->StatsOf(other.addr).Loss, 1.0);
  EXPECT_EQ(r->sel->StatsOf(through.addr).Loss, 0.0);
}

TEST(PathRouter, RequestsCountForThePathUnlessTheCallerCancelled) {
  testing::tlsRig rig;
  auto node = rig.member("node");
  // A controller of this CA that answers 500 to everything.
  base::http::Server failing([](base::http::ResponseWriter& w, base::http::Request&) { w.WriteHeader(500); },
                             base::http::ServerOptions{.tls = rig.self.identity->ServerConfig(base::http::ClientAuth::Request)});
  ASSERT_TRUE(failing.Listen("127.0.0.1:0"));
  const std::string core = "127.0.0.1:" + std::to_string(failing.port());
  standin::ClosedPort other;
  // The core is listed first so that it is the current path from the start.
  auto r = newPathRouter(core, {core, other.addr()}, {});
  base::http::ClientOptions o{.timeout = base::kSecond * 10, .tls = node.identity->ClientConfig(pki::ExpectRole("controller"))};
  // The client holds the router strongly through this hook, while watch keeps only a weak
  // reference to the client, so the two do not keep each other alive.
  o.dial = [r](const base::Context& c, std::string_view n, std::string_view a) { return r->Dial(c, n, a); };
  auto client = std::make_shared<base::http::Client>(o);
  r->watch(client);
  const std::string url = "https://" + core + "/v1/x";

  // Two failures, one short of a switch. The answered request below must reset the count, or the
  // two that follow it would make four and move the path away.
  r->sel->Failed(core);
  r->sel->Failed(core);
  auto resp = client->Get(base::Background(), url);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status(), 500);
  r->sel->Failed(core);
  r->sel->Failed(core);
  EXPECT_EQ(r->sel->Current(), core) << "the 500 answer cleared the failures";

  auto [cancelled, cancel] = base::WithCancel(base::Background());
  // Cancelled before the request is made, so the call fails while ctx is done, the case that watch
  // leaves uncounted.
  cancel();
  EXPECT_FALSE(client->Get(cancelled, url));
  EXPECT_EQ(r->sel->Current(), core) << "a cancelled request is no failure";
  // The count stood at two before the cancelled request. This third failure causes the switch,
  // which it could not do if that request had been counted as a success.
  r->sel->Failed(core);
  EXPECT_EQ(r->sel->Current(), other.addr()) << "nor a success";
}

TEST(PathRouter, KillingTheCurrentFrontSwitchesOnceAndRedials) {
  base::log::CapturedDefaultLog log;
  dialReset reset;
  testing::tlsRig rig;
  const std::string direct = *hostPort(rig.url);
  // Both fronts lead to the same controller, so either path can answer every request.
  front a({"-to", direct}), b({"-to", direct});
  base::fs::TempDir dir;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread rounds;
  // As with "-controller auto": the controller's address is the first front's, so the
  // only other way is through the second front.
  const std::string url = "https://" + a.addr;
  auto r = startPaths(ctx, rig.ca->PEM,
                      {.controllerURL = url, .frontsSeed = a.addr + "," + b.addr, .cachePath = dir.Path("f.json")},
                      rounds);
  ASSERT_TRUE(r) << r.error().message();
  // The core equals the first seed, so it is not appended a second time.
  EXPECT_EQ((*r)->sel->Addrs(), (Addrs{a.addr, b.addr}));
  (*r)->sel->Choose(a.addr);
  auto node = rig.member("node");
  (*r)->watch(node.client);
  EXPECT_EQ(log.count("controller paths current="), 1);

  auto get = [&] {
    auto resp = node.client->Get(ctx, url + "/v1/revoked");
    // -1 stands for a transport failure, which has no status.
    return resp ? resp->status() : -1;
  };
  // The first round tried each front three times.
  ASSERT_TRUE(a.awaitConnections(3));
  // Waiting for all the probes of the first round settles both totals, so that a later rise can
  // only come from a request.
  ASSERT_TRUE(b.awaitConnections(3));
  ASSERT_EQ(get(), 200);
  EXPECT_TRUE(a.awaitConnections(4));
  // Still the three probes: the request went through the chosen front alone.
  EXPECT_EQ(b.connections(), 3);
  a.kill();
  // Connections pooled through the dead front may fail the first requests; a fresh dial
  // must reach the other front.
  int status = get();
  // At most four requests in all. A request that has to dial can get through by itself, since Dial
  // moves on to the second front after three failures on the dead one.
  for (int i = 0; i < 3 && status != 200; i++) status = get();
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(b.awaitConnections(4));
  EXPECT_EQ((*r)->sel->Current(), b.addr);
  // Counted once although several dials and requests failed: they all led to the same single
  // switch.
  EXPECT_EQ(log.count("controller path switched from=" + a.addr + " to=" + b.addr), 1);
  cancel();
  rounds.join();
}

TEST(PathRouter, RefreshKeepsTheCandidatesUntilAListArrives) {
  base::log::CapturedDefaultLog log;
  testing::tlsRig rig;
  auto node = rig.member("node");
  base::fs::TempDir dir;
  const std::string cache = dir.Path("node.fronts.json");
  const std::string core = *hostPort(rig.url);
  auto r = newPathRouter(core, {"198.51.100.1:443"}, {});
  base::FakeClock clock(base::SystemClock().Now());

  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread t([&] { refreshFronts(ctx, *node.client, rig.url, rig.ca->PEM, cache, *r, clock); });
  // Once refreshFronts sleeps on the fake clock, its first fetch is over, so the checks below do
  // not race with it.
  clock.AwaitSleepers(1);  // the first fetch: 404, no fronts
  EXPECT_EQ(r->sel->Addrs(), (Addrs{"198.51.100.1:443", core}));
  EXPECT_FALSE(base::fs::Exists(cache));
  EXPECT_EQ(log.count("front list"), 0) << "debug only";

  // Changed while the refresher sleeps, so no request is reading it. The core sits in the middle
  // to show that a listed core keeps its place.
  rig.c->Fronts = {{"203.0.113.5:443", ""}, {core, ""}, {"203.0.113.6:443", ""}};
  // Exactly the refresh interval, which wakes the loop for its second fetch; the next
  // AwaitSleepers returns when that fetch has been handled.
  clock.Advance(base::kHour);
  clock.AwaitSleepers(1);
  EXPECT_EQ(r->sel->Addrs(), (Addrs{"203.0.113.5:443", core, "203.0.113.6:443"}));
  auto cached = loadFronts(cache, rig.ca->PEM);
  ASSERT_TRUE(cached) << cached.error().message();
  EXPECT_EQ(cached->size(), 3u);
  // The thread uses the router, clock and client by reference, so it has to be stopped and joined
  // before they go out of scope.
  cancel();
  t.join();
}

}  // namespace
}  // namespace garnock

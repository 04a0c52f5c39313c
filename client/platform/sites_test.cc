#include "client/platform/sites.h"

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/http/server.h"
#include "client/platform/endpoints.h"
#include "client/platform/failover.h"
#include "client/platform/platform.h"
#include "client/test_support/gateway_test_support.h"
#include "testing/gateway/gateway.h"

namespace client {
namespace {

TEST(Sites, TheSiteListKeepsHttpsHostsOfThePrimarysDomainOnce) {
  EXPECT_EQ(siteDomain("GW.D.test:8443"), "d.test");
  EXPECT_EQ(siteDomain("d.test"), "d.test");
  EXPECT_EQ(siteDomain("gateway:8443"), "gateway");
  // The first four entries come down to two names once case, spaces and the final slash are gone.
  // The others fall out in turn for a port, the scheme, a missing dot before the domain, a foreign
  // domain, a path, a query and for not being an address.
  EXPECT_EQ(cleanSites(siteDomain("gw.d.test"),
                       {"https://D.test/", "https://a.D.TEST", " https://a.d.test/ ", "https://d.test",
                        "https://b.d.test:8443", "http://c.d.test", "https://xd.test", "https://e.other.test",
                        "https://f.d.test/path", "https://g.d.test/?q=1", "not a url"}),
            (std::vector<std::string>{"d.test", "a.d.test"}));
  // A host of one label is its own domain, so the name itself and names below it are accepted.
  EXPECT_EQ(cleanSites(siteDomain("gateway:8443"), {"https://gateway", "https://x.gateway", "https://other"}),
            (std::vector<std::string>{"gateway", "x.gateway"}));
  EXPECT_TRUE(cleanSites("", {"https://d.test"}).empty());
}

// The primary "gw.d.test" (the gateway stand-in) and sites under "d.test", each a TLS
// server on 127.0.0.1 under one test authority, reached by name through a dial hook.
struct Rig {
  standin::gateway::Authority auth;
  standin::gateway::Gateway gateway;
  std::unique_ptr<base::http::Server> gwServer;
  testing::Gateway gw;  // for steering the stand-in
  std::map<std::string, std::unique_ptr<base::http::Server>> sites;
  std::map<std::string, std::atomic<int>> hits;
  std::map<std::string, std::string> where;  // "name:443" -> "127.0.0.1:port"
  std::shared_ptr<Endpoints> eps = std::make_shared<Endpoints>("", "", std::vector<std::string>{"https://gw.d.test"});
  base::http::RoundTripFunc transport;

  Rig() {
    auto a = standin::gateway::NewAuthority({"gw.d.test", "fast.d.test", "slow.d.test"});
    EXPECT_TRUE(a) << a.error().message();
    auth = std::move(*a);
    gwServer = std::make_unique<base::http::Server>(gateway.handler(), base::http::ServerOptions{.tls = auth.tls});
    // Port 0 lets the system choose a free port, which is why the address is put together only
    // after Listen.
    EXPECT_TRUE(gwServer->Listen("127.0.0.1:0"));
    // Script and Requests take a testing::Gateway, so one is filled in by hand for the server
    // started here.
    gw.host = "127.0.0.1:" + std::to_string(gwServer->port());
    gw.url = "https://" + gw.host;
    gw.caPEM = auth.caPEM;
    where["gw.d.test:443"] = gw.host;
    eps->SetPrimary("https://gw.d.test");
    base::http::ClientOptions o;
    o.dial = dial();
    o.tls = base::http::TLSClientConfig{};
    o.tls->rootsPEM = auth.caPEM;
    transport = NewFailover(eps, DefaultTransport(o));
  }

  // A site that answers the account route and counts what it answers; `delay` holds
  // every handshake back that long.
  void addSite(const std::string& name, base::Duration delay = {}) {
    base::http::TLSServerConfig tls = auth.tls;
    if (delay.nanoseconds() > 0) {
      // The sleep sits in the certificate callback, which runs within the handshake, so the delay
      // shows in the measured time without any request being sent.
      tls.certificate = [inner = auth.tls.certificate, delay] {
        std::this_thread::sleep_for(delay.chrono());
        return inner();
      };
    }
    // The handler keeps this pointer while more sites are added; entries of a std::map stay where
    // they are on insertion.
    auto* counter = &hits[name];
    auto srv = std::make_unique<base::http::Server>(
        [counter, name](base::http::ResponseWriter& w, base::http::Request&) {
          ++*counter;
          w.header().Set("Content-Type", "application/json");
          (void)w.Write(R"({"tenant":")" + name + R"("})");
        },
        base::http::ServerOptions{.tls = tls});
    EXPECT_TRUE(srv->Listen("127.0.0.1:0"));
    where[name + ":443"] = "127.0.0.1:" + std::to_string(srv->port());
    sites[name] = std::move(srv);
  }

  base::http::DialFunc dial() {
    // The hook keeps `this`, so a Rig must stay in place once built. It reads `where` at each
    // dial, so sites added after the constructor are found too.
    return [this](const base::Context& ctx, std::string_view, std::string_view address) {
      auto it = where.find(std::string(address));
      // A name without an entry is dialed as it stands. "unreachable.d.test" fails that way,
      // because names under ".test" are reserved and do not resolve publicly.
      return base::http::DialTCP(ctx, it == where.end() ? address : it->second, base::kSecond * 5, {});
    };
  }

  void listSites(const std::vector<std::string>& urls) {
    nlohmann::json list = nlohmann::json::array();
    for (const std::string& u : urls) list.push_back({{"url", u}});
    // The high count lets one script serve the repeated passes of a loop test.
    testing::Script(gw, {{"path", "/v1/sites"}, {"body", nlohmann::json{{"sites", list}}.dump()}, {"count", 1000}});
  }

  int siteListRequests() {
    int n = 0;
    // Adds 1 for a match and 0 otherwise, over all requests since the Rig was built, so tests
    // compare running totals.
    for (const auto& r : testing::Requests(gw)) n += r["path"] == "/v1/sites";
    return n;
  }
};

// A probe whose answers the test sets per host; a host without one fails.
struct ScriptedProbe {
  // Guards `latency`, because the loop tests probe from another thread than the one that sets it.
  std::mutex mu;
  std::map<std::string, base::Duration> latency;
  std::atomic<int> calls = 0;

  void set(std::map<std::string, base::Duration> l) {
    std::lock_guard lock(mu);
    latency = std::move(l);
  }
  pathsel::Probe probe() {
    // The returned probe refers to this object, which must therefore outlive any loop that uses
    // it.
    return [this](const base::Context&, const std::string& host) -> base::Result<base::Duration> {
      ++calls;
      std::lock_guard lock(mu);
      auto it = latency.find(host);
      if (it == latency.end()) return base::Error("no answer");
      return it->second;
    };
  }
};

TEST(Sites, TheFasterHandshakeWinsTheFirstPassAndTakesTheNextRequest) {
  Rig rig;
  rig.addSite("fast.d.test");
  rig.addSite("slow.d.test", base::kMillisecond * 150);
  // The slow site is listed first, so the expected order can come only from the measurement, not
  // from the list.
  rig.listSites({"https://slow.d.test", "https://FAST.d.test/", "https://unreachable.d.test", "http://fast.d.test"});
  const HandshakeOptions options{.dial = rig.dial(), .rootsPEM = rig.auth.caPEM};
  // The probe is the real handshakeTime, but with the Rig's dial hook and authority; with the
  // defaults it would look the names up and check against the system's roots.
  rig.eps->rankSites(base::Background(), rig.transport, [&](const base::Context& ctx, const std::string& host) {
    return handshakeTime(ctx, host, options);
  });
  EXPECT_EQ(rig.eps->sites(), (std::vector<std::string>{"fast.d.test", "slow.d.test"}))
      << "a site that never answered is not ranked";
  EXPECT_EQ(rig.eps->sticky(), "https://fast.d.test");

  Platform platform("https://gw.d.test", rig.transport);
  nlohmann::json account;
  ASSERT_TRUE(platform.Do(base::Background(), "GET", "/v1/account", "k", nullptr, &account));
  // The platform was given the primary's address, yet the nearest site answers: the failover
  // transport chose the host.
  EXPECT_EQ(account["tenant"], "fast.d.test");
  // Exactly the one account request; the handshakes of the pass before it left the counter at 0.
  EXPECT_EQ(rig.hits["fast.d.test"].load(), 1);
  EXPECT_EQ(rig.hits["slow.d.test"].load(), 0) << "the handshake probe sends no request";
}

TEST(Sites, HandshakeTimeFailsForACertificateOfAnotherName) {
  Rig rig;
  rig.addSite("fast.d.test");
  // The second name leads to the same server, whose certificate covers only the names given to
  // NewAuthority. The connection succeeds and just the name check can fail.
  rig.where["other.d.test:443"] = rig.where["fast.d.test:443"];
  const HandshakeOptions options{.dial = rig.dial(), .rootsPEM = rig.auth.caPEM};
  EXPECT_TRUE(handshakeTime(base::Background(), "fast.d.test", options));
  auto wrong = handshakeTime(base::Background(), "other.d.test", options);
  ASSERT_FALSE(wrong);
  // The prefix shows that the handshake failed and not the dial.
  EXPECT_NE(wrong.error().message().find("tls: "), std::string::npos) << wrong.error().message();
  EXPECT_FALSE(handshakeTime(base::Background(), "fast.d.test", {.dial = rig.dial()}))
      << "the system's roots do not hold the test authority";
}

TEST(Sites, AUsableCurrentSiteStaysFirstAndAFailedPassChangesNothing) {
  Rig rig;
  rig.listSites({"https://a.d.test", "https://b.d.test", "https://c.d.test"});
  ScriptedProbe p;
  p.set({{"a.d.test", base::kMillisecond * 20}, {"b.d.test", base::kMillisecond * 30}, {"c.d.test", base::kMillisecond * 10}});
  // This first pass creates the selector, so c at 10 ms is taken at once and the rest follow by
  // time.
  rig.eps->rankSites(base::Background(), rig.transport, p.probe());
  EXPECT_EQ(rig.eps->sites(), (std::vector<std::string>{"c.d.test", "a.d.test", "b.d.test"}));

  // c now ranks third by its window, but the selector keeps it until a challenger has won
  // enough rounds.
  p.set({{"a.d.test", base::kMillisecond * 20}, {"b.d.test", base::kMillisecond * 30}, {"c.d.test", base::kMillisecond * 100}});
  rig.eps->rankSites(base::Background(), rig.transport, p.probe());
  // By time the order would be a, b, c; moving the current site to the front gives c, a, b, the
  // same list as before.
  EXPECT_EQ(rig.eps->sites(), (std::vector<std::string>{"c.d.test", "a.d.test", "b.d.test"}));

  // A second Rig has Endpoints without a selector, so nothing learned above plays a part.
  Rig fresh;
  fresh.listSites({"https://a.d.test", "https://b.d.test"});
  (void)fresh.eps->setSites({"b.d.test", "a.d.test"});
  ScriptedProbe none;
  fresh.eps->rankSites(base::Background(), fresh.transport, none.probe());
  // Shows that the pass got as far as probing. The order b, a is then kept because no site
  // answered, not because the list was missing.
  EXPECT_GT(none.calls.load(), 0);
  EXPECT_EQ(fresh.eps->sites(), (std::vector<std::string>{"b.d.test", "a.d.test"}));
}

TEST(Sites, WhileTorIsOnNoPassRuns) {
  Rig rig;
  rig.listSites({"https://a.d.test"});
  ScriptedProbe p;
  p.set({{"a.d.test", base::kMillisecond}});
  rig.eps->setMeasure(p.probe());
  // Atomic because the loop's thread reads it through the skip function.
  std::atomic<bool> tor = true;
  base::FakeClock clock;
  auto [ctx, stop] = base::WithCancel(base::Background());
  std::thread loop([&, c = ctx] { rig.eps->RunSites(c, rig.transport, [&] { return tor.load(); }, clock); });
  clock.AwaitSleepers(1);
  // Brings the first tick, at 300 s. The loop turns once, skips again and goes back to waiting, so
  // both counts must still be 0.
  clock.Advance(base::kSecond * 300);
  clock.AwaitSleepers(1);
  EXPECT_EQ(rig.siteListRequests(), 0);
  EXPECT_EQ(p.calls.load(), 0);

  // Changing the flag does not wake the loop; the tick at 600 s does.
  tor = false;
  clock.Advance(base::kSecond * 300);
  clock.AwaitSleepers(1);
  EXPECT_EQ(rig.siteListRequests(), 1) << "the next tick ranks again";
  EXPECT_EQ(rig.eps->sites(), std::vector<std::string>{"a.d.test"});
  stop();
  loop.join();
}

TEST(Sites, FailuresBeforeTheLoopTakesTheSignalGiveOneEarlyPass) {
  Rig rig;
  rig.listSites({"https://a.d.test"});
  ScriptedProbe p;
  p.set({{"a.d.test", base::kMillisecond}});
  rig.eps->setMeasure(p.probe());
  auto kick = rig.eps->kick();
  // Both signals come before the loop runs, so they must be held for it, and the first pass must
  // not use them up.
  rig.eps->failedFirst();
  rig.eps->failedFirst();
  base::FakeClock clock;
  auto [ctx, stop] = base::WithCancel(base::Background());
  std::thread loop([&, c = ctx] { rig.eps->RunSites(c, rig.transport, nullptr, clock); });

  clock.AwaitSleepers(1);  // the first pass ran and the loop waits out the 5 s
  EXPECT_EQ(rig.siteListRequests(), 1);
  clock.Advance(base::kSecond * 5);
  clock.AwaitSleepers(1);  // the early pass ran; back to waiting for the tick
  EXPECT_EQ(rig.siteListRequests(), 2);
  EXPECT_FALSE(kick->TryTake()) << "the two failures left one signal";
  // 5 s and 295 s make 300 s: the early pass did not push the tick back.
  clock.Advance(base::kSecond * 295);
  clock.AwaitSleepers(1);
  EXPECT_EQ(rig.siteListRequests(), 3) << "the tick keeps its own beat";
  stop();
  loop.join();
}

// A plain-http gateway in the settings: its list is asked over http from that host and no
// other (every connection the client opens is recorded), and while it fails the passes
// come 5 s, 10 s, 20 s, ... apart, at most an hour, whatever failed requests signal.
TEST(Sites, APlainHttpGatewayIsAskedItselfAndLessOftenWhileItFails) {
  std::atomic<int> asked = 0;
  std::atomic<bool> answers = false;
  base::http::Server gateway([&](base::http::ResponseWriter& w, base::http::Request& r) {
    if (r.path() == "/v1/sites") ++asked;
    // A 503 makes fetchSites return an error, which is what counts as a failed pass. The empty
    // list below is a success, although it ranks nothing.
    if (!answers) return w.WriteHeader(503);
    (void)w.Write(R"({"sites":[]})");
  });
  ASSERT_TRUE(gateway.Listen("127.0.0.1:0"));
  const std::string host = "127.0.0.1:" + std::to_string(gateway.port());
  // A second, https host is known to the endpoints, so a request that strayed to it would show up
  // in the records below.
  auto eps = std::make_shared<Endpoints>("", "", std::vector<std::string>{"https://gateway.tembra.net"});
  eps->SetPrimary("http://" + host);

  std::mutex mu;
  std::vector<std::string> dialed, urls;
  base::http::ClientOptions o;
  o.dial = [&](const base::Context& ctx, std::string_view, std::string_view address) {
    {
      std::lock_guard lock(mu);
      dialed.emplace_back(address);
    }
    return base::http::DialTCP(ctx, address, base::kSecond * 5, {});
  };
  // The failover transport of the gateway's requests, to show it finds nothing to stand in.
  base::http::RoundTripFunc failover = NewFailover(eps, DefaultTransport(o));
  // Wraps the failover transport from outside and so records the address as asked for, while the
  // dial hook records where the connection really went.
  base::http::RoundTripFunc transport = [&](const base::Context& ctx, base::http::ClientRequest req) {
    {
      std::lock_guard lock(mu);
      urls.push_back(req.url);
    }
    return failover(ctx, std::move(req));
  };
  ScriptedProbe p;
  eps->setMeasure(p.probe());
  base::FakeClock clock;
  auto [ctx, stop] = base::WithCancel(base::Background());
  std::thread loop([&, c = ctx] { eps->RunSites(c, transport, nullptr, clock); });

  clock.AwaitSleepers(1);
  ASSERT_EQ(asked.load(), 1);
  int want = 1;
  // The wait doubles from 5 s to 2560 s and then stays at 3600 s, where the last two rows hold it.
  for (int64_t wait : {5, 10, 20, 40, 80, 160, 320, 640, 1280, 2560, 3600, 3600}) {
    // A signal is left before each wait. Stopping one second short shows that it brings no early
    // pass, and the last second shows that the pass comes on time.
    eps->failedFirst();
    clock.Advance(base::kSecond * (wait - 1));
    clock.AwaitSleepers(1);
    EXPECT_EQ(asked.load(), want) << "before " << wait << " s";
    clock.Advance(base::kSecond);
    clock.AwaitSleepers(1);
    EXPECT_EQ(asked.load(), ++want) << "after " << wait << " s";
  }

  // A list had resets the wait: the next failure waits 5 s again.
  answers = true;
  // The wait set by the last failure is still the full hour, so the gateway's recovery is noticed
  // only after it.
  clock.Advance(base::kSecond * 3600);
  clock.AwaitSleepers(1);
  EXPECT_EQ(asked.load(), ++want);
  answers = false;
  // The loop stands at 15915 s (5115 s of doubling waits and three of 3600 s). Its 300 s grid puts
  // the next tick at 16200 s, so this step passes exactly one.
  clock.Advance(base::kSecond * 300);
  clock.AwaitSleepers(1);
  EXPECT_EQ(asked.load(), ++want) << "the tick";
  clock.Advance(base::kSecond * 5);
  clock.AwaitSleepers(1);
  EXPECT_EQ(asked.load(), ++want);
  stop();
  loop.join();

  std::lock_guard lock(mu);
  // As sets, the many repeats shrink to one entry, and any other address would appear as a second.
  EXPECT_EQ(std::set<std::string>(urls.begin(), urls.end()), std::set<std::string>{"http://" + host + "/v1/sites"});
  EXPECT_EQ(std::set<std::string>(dialed.begin(), dialed.end()), std::set<std::string>{host});
  // No pass had a site to measure: each ended at the failed fetch or at the empty list.
  EXPECT_EQ(p.calls.load(), 0);
}

}  // namespace
}  // namespace client

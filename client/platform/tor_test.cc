#include "client/platform/tor.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/strings.h"
#include "base/http/server.h"
#include "client/platform/failover.h"
#include "client/platform/platform.h"
#include "client/settings/brand.h"
#include "client/test_support/gateway_test_support.h"
#include "testing/standin/child.h"
#include "testing/standin/closed_port.h"

namespace client {
namespace {

using testing::Gateway;
using testing::Requests;

// Both have the length of a v3 onion name, 56 characters before the suffix; the different letters
// tell the two hosts apart in the log.
const std::string kFirst = std::string(56, 'a') + ".onion";
const std::string kSecond = std::string(56, 'b') + ".onion";

// The gateway stand-in over plain http, as an onion service's far end sees it.
Gateway plainGateway() {
  auto child = standin::Start(GATEWAY_STANDIN, {});
  // EXPECT rather than ASSERT, because ASSERT can only return from a void function. A failed start
  // is recorded and the caller gets an empty Gateway.
  EXPECT_TRUE(child) << child.error().message();
  Gateway g;
  if (!child) return g;
  g.child = std::move(*child);
  g.host = "127.0.0.1:" + std::to_string(g.child.port);
  g.url = "http://" + g.host;
  return g;
}

struct Socks {
  standin::Child child;
  std::string address;
  std::string log;
};

Socks startSocks(const base::fs::TempDir& tmp, std::vector<std::string> args) {
  static int n = 0;
  Socks s;
  s.log = tmp.Path("socks-" + std::to_string(++n) + ".log");
  args.insert(args.end(), {"-log", s.log});
  auto child = standin::Start(SOCKS_STANDIN, args);
  EXPECT_TRUE(child) << child.error().message();
  if (!child) return s;
  s.child = std::move(*child);
  s.address = "127.0.0.1:" + std::to_string(s.child.port);
  return s;
}

// The targets the proxy was asked for, as "host:port" in the order of the log. A log that cannot
// be read counts as no connections.
std::vector<std::string> connects(const Socks& s) {
  std::vector<std::string> out;
  const std::string text = base::fs::ReadFile(s.log).value_or("");
  for (std::string_view line : base::Split(text, "\n")) {
    // Empty pieces, such as one after a final newline, would spoil the exact comparisons and
    // back().
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

std::unique_ptr<Store> torStore(const base::fs::TempDir& tmp, bool on, const std::string& socks) {
  Config cfg;
  cfg.Tor = on;
  cfg.TorSocks = socks;
  return std::make_unique<Store>(tmp.path(), cfg);
}

// The answer of a plain HTTP request on a connection that socksDial handed over: it shows
// the reply was consumed to its last byte, neither short nor beyond.
std::string askOver(int fd) {
  const std::string req = "GET /v1/unknown HTTP/1.0\r\nHost: x\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  // Exactly the 12 bytes of "HTTP/1.0 404". Bytes of the SOCKS reply left unread would come first
  // and shift the status line.
  char buf[12] = {};
  size_t got = 0;
  // recv may hand over fewer bytes than asked. An early end or an error leaves a short string,
  // which fails the caller's comparison.
  while (got < sizeof buf) {
    ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
    if (n <= 0) break;
    got += size_t(n);
  }
  return std::string(buf, got);
}

TEST(Socks, TheExchangeAsTheProxyAnswersIt) {
  base::fs::TempDir tmp;
  Gateway gw = plainGateway();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string host;
    std::string error;  // empty: a usable connection
  };
  // The length of a SOCKS5 reply depends on its bound address: 4 + 4 + 2 = 10 bytes for IPv4, 4 +
  // 1 + 10 + 2 = 17 for a name of 10 bytes, 4 + 16 + 2 = 22 for IPv6. The host cases sit at the
  // edge of the protocol's one-byte length field, which ends at 255.
  const std::vector<Case> cases = {
      {"IPv4 bound address", {"-bound", "1"}, "x.test", ""},
      {"a bound name of 10 bytes", {"-bound", "3", "-bound-len", "10"}, "x.test", ""},
      {"IPv6 bound address", {"-bound", "4"}, "x.test", ""},
      {"a host of 255 bytes", {}, std::string(255, 'h'), ""},
      {"a host of 256 bytes", {}, std::string(256, 'h'), "tor: bad address"},
      {"a password is asked for", {"-method", "2"}, "x.test", "tor: the proxy does not speak SOCKS5 without a password"},
      {"the target is unreachable", {"-codes", "x.test=4"}, "x.test", "tor: could not reach x.test (SOCKS code 4)"},
      {"an unknown bound type", {"-bound", "9"}, "x.test", "tor: bad proxy answer"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // Each case gets the relay, so a dial that succeeds has a real HTTP server behind it for
    // askOver.
    args.insert(args.end(), {"-relay", gw.host});
    Socks socks = startSocks(tmp, args);
    auto fd = socksDial(base::Background(), socks.address, c.host, "80");
    if (c.error.empty()) {
      ASSERT_TRUE(fd) << c.name << ": " << fd.error().message();
      EXPECT_EQ(askOver(*fd), "HTTP/1.0 404") << c.name;
      ::close(*fd);
    } else {
      ASSERT_FALSE(fd) << c.name;
      EXPECT_EQ(fd.error().message(), c.error) << c.name;
    }
  }
  Socks plain = startSocks(tmp, {"-codes", "x.test=4"});
  // The cases above compare texts; from here on it is the error's kind that counts. A proxy that
  // answers but cannot reach the target gives kTorUnreachable, a proxy that is not there gives
  // kTorError.
  auto unreachable = socksDial(base::Background(), plain.address, "x.test", "80");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().is(kTorUnreachable)) << "the switch moves on to the next onion host only on this";
  const standin::ClosedPort dead;
  auto missing = socksDial(base::Background(), dead.addr(), "x.test", "80");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(kTorError));
}

TEST(Socks, TorCheckAcceptsAnySocks5Answer) {
  base::fs::TempDir tmp;
  Gateway gw = plainGateway();
  // socksDial refuses this proxy in the test above, yet the check passes: asking for a password is
  // still a SOCKS5 answer.
  Socks password = startSocks(tmp, {"-method", "2"});
  EXPECT_TRUE(torCheck(base::Background(), password.address));

  const standin::ClosedPort dead;
  auto closed = torCheck(base::Background(), dead.addr());
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is(kTorError));
  // Start and end are compared separately because the port between them is not known beforehand.
  EXPECT_TRUE(closed.error().message().starts_with(kTorError.message() + " (dial tcp 127.0.0.1:"))
      << closed.error().message();
  EXPECT_TRUE(closed.error().message().ends_with("Connection refused)")) << closed.error().message();

  // Something does listen here, but it speaks HTTP, so the connection succeeds and the answer to
  // the greeting is what fails.
  auto http = torCheck(base::Background(), gw.host);
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().message(), "那个地址上不是 SOCKS5 代理");
}

TEST(TorSwitch, GatewayRequestsGoToTheOnionThatAnswersAndStayThere) {
  base::fs::TempDir tmp;
  Gateway gw = plainGateway();
  // Only the first onion is refused. Other targets are relayed to the same gateway, so the Host
  // header, not the server reached, shows which onion was used.
  Socks socks = startSocks(tmp, {"-codes", kFirst + "=4", "-relay", gw.host});
  auto store = torStore(tmp, true, socks.address);
  auto onions = std::make_shared<Onions>("", "", OnionLists{{"gateway", {kFirst, kSecond}}});
  auto sw = std::make_shared<torSwitch>(*store, DefaultTransport(), onions);
  auto transport = NewTorSwitch(sw);

  const std::string body(1024, 'x');
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = std::string(kDefaultGateway) + "/v1/models";
  req.header.Set("Authorization", "Bearer k");
  // The first onion fails before the second is tried, so the body has to arrive whole after a
  // failed attempt.
  req.body = body;
  auto resp = transport(base::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status(), 200);
  auto seen = Requests(gw);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/v1/models");
  // The request named the default gateway; the switch puts the onion's own name in its place.
  EXPECT_EQ(seen[0]["header"]["Host"], kSecond);
  EXPECT_EQ(seen[0]["body"], body);
  // Both onions were asked for in list order, on port 80: the request inside the Tor connection is
  // plain http.
  EXPECT_EQ(connects(socks), (std::vector<std::string>{kFirst + ":80", kSecond + ":80"}));

  ASSERT_TRUE(transport(base::Background(), req));
  auto tried = connects(socks);
  // One entry for the first onion after two requests means that the second request did not begin
  // the list again.
  EXPECT_EQ(std::count(tried.begin(), tried.end(), kFirst + ":80"), 1) << "the onion that answered is tried first";
  seen = Requests(gw);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["header"]["Host"], kSecond);

  // Outside the gateway's API the clearnet host is reached through Tor, named, not looked up.
  base::http::ClientRequest other;
  other.url = std::string(kDefaultGateway) + "/health";
  EXPECT_FALSE(transport(base::Background(), other)) << "the relay speaks no TLS";
  // The target is logged even though the request fails, since the proxy is asked to connect before
  // TLS can begin.
  EXPECT_EQ(connects(socks).back(), "gateway.tembra.net:443");
}

TEST(TorSwitch, WithTheProxyMissingNothingGoesOutDirectly) {
  base::fs::TempDir tmp;
  auto gw = testing::StartGateway(tmp);
  ASSERT_TRUE(gw) << gw.error().message();
  const standin::ClosedPort noProxy;
  auto store = torStore(tmp, true, noProxy.addr());
  auto onions = std::make_shared<Onions>("", "", OnionLists{{"gateway", {kFirst}}});
  auto eps = std::make_shared<Endpoints>("", "", std::vector<std::string>{gw->url});
  // A direct route that works. Were the switch to fall back to it, the request would arrive at the
  // gateway and be recorded there.
  auto direct = NewFailover(eps, DefaultTransport(testing::Trusting({&*gw})));
  auto transport = NewTorSwitch(
      std::make_shared<torSwitch>(*store, direct, onions, OnionTargets{gw->host, ""}, testing::Trusting({&*gw})));

  Platform platform(gw->url, transport);
  // One path inside the gateway's API and one outside it, because the switch sends them to
  // different hosts.
  for (const std::string path : {"/v1/models", "/health"}) {
    auto r = platform.Do(base::Background(), "GET", path, "k", nullptr, nullptr);
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().is(kTorError)) << r.error().message();
    EXPECT_EQ(r.error().message(), kTorError.message()) << "what to do, without the transport's words";
  }
  // The errors alone would not prove that nothing was sent; the gateway's own record does.
  EXPECT_TRUE(Requests(*gw).empty());

  // Platform and switch stay the same and only the stored setting changes. The one request that
  // now arrives also shows that the direct route was usable all along.
  ASSERT_TRUE(store->Update([](Config& c) { c.Tor = false; }));
  EXPECT_TRUE(platform.Do(base::Background(), "GET", "/v1/models", "k", nullptr, nullptr))
      << "the setting is read on every request";
  EXPECT_EQ(Requests(*gw).size(), 1u);
}

}  // namespace
}  // namespace client

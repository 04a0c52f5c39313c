// relay_standin: a relay as nodes meet it. A TLS service ("duvra-relay/1", a relay
// certificate of the test CA, node certificates required) keeps the offers that nodes make
// with "LISTEN\n"; a plain TCP connection on the gateway port is paired with the oldest
// offer: the relay reads the gateway's first bytes, writes "GO\n" and those bytes in one
// piece, reads "ACK\n" and splices the two.
//
// It prints its TLS port on the first line and "gateway <port>" on the second, then one
// line per event: "offer <n> LISTEN", "offer <n> sent <quoted bytes>" (what the node wrote
// after the relay's answer, up to its close or "ACK\n"), "offer <n> closed".
//
//   -cert relay.pem -key relay.key -ca ca.pem
//   -script punch:a:1,b:2;unknown:HELLO;long:2048;line:2047;silent;refuse
//   -register https://ctl:18000   registers the TLS address with the controller
//                                 ("registered <status>" or "register failed: <err>")
//
// The script answers the offers in turn (a refused one is a TCP connection closed before
// the handshake); offers past its end, and "hold", wait to be paired.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/flag.h"
#include "base/fs.h"
#include "base/http/tls_conn.h"
#include "base/strings.h"
#include "pki/identity.h"
#include "pki/verifier.h"

namespace {

namespace http = base::http;

std::mutex outMu;
void say(const std::string& line) {
  std::lock_guard lock(outMu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

int listenTCP(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// What the node sends until it closes (or `until` has come), quoted.
std::string drain(http::TLSConn& c, std::string_view until = "") {
  std::string got;
  char b;
  while (until.empty() || got.size() < until.size()) {
    auto n = c.Read(&b, 1);
    if (!n) break;
    got.push_back(b);
  }
  return fmt::format("{:?}", got);
}

struct Offer {
  int n;
  std::unique_ptr<http::TLSConn> conn;
};

std::mutex offersMu;
std::condition_variable offersCv;
std::deque<std::shared_ptr<Offer>> held;

void serveOffer(int n, std::unique_ptr<http::TLSConn> conn, std::string step) {
  conn->SetReadDeadline(base::kSecond * 10);
  std::string hello;
  char b;
  while (hello.size() < 7) {
    auto k = conn->Read(&b, 1);
    if (!k) return say(fmt::format("offer {} closed", n));
    hello.push_back(b);
  }
  conn->SetReadDeadline(base::Duration());
  say(fmt::format("offer {} {}", n, hello == "LISTEN\n" ? "LISTEN" : "said " + fmt::format("{:?}", hello)));
  std::string kind = step.substr(0, step.find(':'));
  std::string arg = step.find(':') == std::string::npos ? "" : step.substr(step.find(':') + 1);
  if (kind == "punch" || kind == "unknown" || kind == "long" || kind == "line") {
    std::string text;
    if (kind == "punch") text = "PUNCH " + arg + "\n";
    if (kind == "unknown") text = arg + "\n";
    if (kind == "long") text = std::string(size_t(std::stoi(arg)), 'x');
    if (kind == "line") text = std::string(size_t(std::stoi(arg)), 'x') + "\n";
    (void)conn->WriteAll(text);
    say(fmt::format("offer {} sent {}", n, drain(*conn)));
    return;
  }
  if (kind == "silent") {
    say(fmt::format("offer {} sent {}", n, drain(*conn)));
    return;
  }
  std::lock_guard lock(offersMu);
  held.push_back(std::make_shared<Offer>(Offer{n, std::move(conn)}));
  offersCv.notify_all();
}

void pairGateway(int gw) {
  char buf[16384];
  ssize_t first = ::recv(gw, buf, sizeof buf, 0);
  if (first <= 0) {
    ::close(gw);
    return;
  }
  // An offer the node has given up on (renewed after a silence) never answers "ACK"; the
  // gateway then goes to the next one, as with a relay that notices the offer is gone.
  const std::string ack = fmt::format("{:?}", std::string("ACK\n"));
  for (;;) {
    std::shared_ptr<Offer> o;
    {
      std::unique_lock lock(offersMu);
      offersCv.wait(lock, [] { return !held.empty(); });
      o = held.front();
      held.pop_front();
    }
    if (!o->conn->WriteAll("GO\n" + std::string(buf, size_t(first)))) {
      say(fmt::format("offer {} closed", o->n));
      continue;
    }
    std::string sent = drain(*o->conn, "ACK\n");
    say(fmt::format("offer {} sent {}", o->n, sent));
    if (sent != ack) continue;
    o->conn->Pipe(gw);
    return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  base::flag::FlagSet fs("relay_standin", base::flag::ErrorPolicy::kExitOnError);
  auto& certFile = fs.String("cert", "", "relay certificate `file` (PEM, chain after it)");
  auto& keyFile = fs.String("key", "", "relay private key `file` (64 bytes)");
  auto& caFile = fs.String("ca", "", "CA certificate `file` the nodes' certificates chain to");
  auto& script = fs.String("script", "", "answers to the offers in turn, separated by ';'");
  auto& registerAt = fs.String("register", "", "controller `URL` to register this relay's address with, once");
  (void)fs.Parse(std::vector<std::string>(argv + 1, argv + argc));

  auto cert = base::fs::ReadFile(certFile);
  auto key = base::fs::ReadFile(keyFile);
  auto ca = base::fs::ReadFile(caFile);
  if (!cert || !key || !ca) {
    std::fprintf(stderr, "relay_standin: need -cert, -key and -ca\n");
    return 1;
  }
  auto id = pki::NewIdentity(*key, *cert, *ca);
  if (!id) {
    std::fprintf(stderr, "relay_standin: %s\n", id.error().message().c_str());
    return 1;
  }
  http::TLSServerConfig tls = (*id)->ServerConfig(http::ClientAuth::Require);
  tls.alpn = {"duvra-relay/1"};

  std::vector<std::string> steps;
  for (std::string_view s : base::Split(script, ";")) {
    if (!s.empty()) steps.emplace_back(s);
  }
  uint16_t relayPort = 0, gwPort = 0;
  int relayFD = listenTCP(relayPort), gwFD = listenTCP(gwPort);
  if (relayFD < 0 || gwFD < 0) {
    std::fprintf(stderr, "relay_standin: cannot listen\n");
    return 1;
  }
  say(std::to_string(relayPort));
  say("gateway " + std::to_string(gwPort));
  if (!registerAt.empty()) {
    // As a relay registers: its own certificate, the controller checked as the controller.
    auto resp = (*id)->HTTPClient(pki::ExpectRole("controller"))
                    ->Post(base::Background(), registerAt + "/v1/relays", "application/json",
                           fmt::format(R"({{"addr":"127.0.0.1:{}"}})", relayPort));
    if (resp) {
      say(fmt::format("registered {}", resp->status()));
    } else {
      say("register failed: " + resp.error().message());
    }
  }

  std::thread([gwFD] {
    for (;;) {
      int c = ::accept4(gwFD, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) std::thread(pairGateway, c).detach();
    }
  }).detach();
  for (int n = 1;; n++) {
    int c = ::accept4(relayFD, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string step = size_t(n) <= steps.size() ? steps[size_t(n) - 1] : "hold";
    if (step == "refuse") {
      ::close(c);
      say(fmt::format("offer {} refused", n));
      continue;
    }
    std::thread([n, c, step, tls] {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond * 10);
      auto conn = http::TLSConn::Server(ctx, c, tls);
      if (!conn) return say(fmt::format("offer {} handshake failed: {}", n, conn.error().message()));
      serveOffer(n, std::move(*conn), step);
    }).detach();
  }
}

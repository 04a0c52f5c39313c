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
//                  (in punch candidates SELF and SINK stand for the UDP ports below)
//   -register https://ctl:18000   registers the TLS address with the controller
//                                 ("registered <status>" or "register failed: <err>")
//
// The script answers the offers in turn (a refused one is a TCP connection closed before
// the handshake); offers past its end, and "hold", wait to be paired.
//
// On the UDP port of the same number it reflects: a who-are-you query (byte 0,
// "TAMSEL-WHO ", nonce) gets byte 0 + "TAMSEL-YOU", the nonce and the sender's host:port.
// After those (and the registration's line) comes "sink <port>", a second UDP port that
// only records. Every datagram
// is printed as "who <len> <first byte> <rest>" or "punch <port> <len> <first byte> <rest>".
//
//   -reflect nonce+ok,silent,tabs   answers to the queries in turn, ok past the end:
//                                   ok, tabs, newlines (as separators), nonce (another
//                                   nonce), four (a fourth field), silent; "+" sends
//                                   several datagrams for one query
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

// A relay forwards what it is given at once, as any proxy does: with Nagle's rule the last
// small piece of an answer waited for the peer's delayed acknowledgement.
int noDelay(int fd) {
  if (fd >= 0) {
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

int listenTCP(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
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

int bindUDP(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

std::string youAre(const std::string& kind, const std::string& nonce, const std::string& from) {
  const std::string you("\0TAMSEL-YOU", 11);
  if (kind == "tabs") return you + "\t" + nonce + "\t" + from;
  if (kind == "newlines") return you + "\n" + nonce + "\n" + from + "\n";
  if (kind == "nonce") return you + " " + std::string(nonce == "ffffffffffffffff" ? "0000000000000000" : "ffffffffffffffff") + " " + from;
  if (kind == "four") return you + " " + nonce + " " + from + " extra";
  return you + " " + nonce + " " + from;
}

// Reflects queries on `fd` with the scripted answers; records every datagram.
void reflect(int fd, uint16_t port, std::vector<std::string> answers, bool answer) {
  size_t n = 0;
  for (;;) {
    char buf[2048];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t k = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (k <= 0) continue;
    std::string d(buf, size_t(k));
    std::string rest = d.substr(1);
    const bool who = answer && d.rfind(std::string("\0TAMSEL-WHO ", 12), 0) == 0;
    if (!who) {
      say(fmt::format("punch {} {} {} {}", port, d.size(), int(static_cast<unsigned char>(d[0])), rest));
      continue;
    }
    say(fmt::format("who {} {} {}", d.size(), int(static_cast<unsigned char>(d[0])), rest));
    std::string nonce = d.substr(12);
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    std::string addr = fmt::format("{}:{}", ip, ntohs(from.sin_port));
    std::string script = n < answers.size() ? answers[n] : "ok";
    n++;
    for (std::string_view kind : base::Split(script, "+")) {
      if (kind == "silent") continue;
      std::string a = youAre(std::string(kind), nonce, addr);
      (void)::sendto(fd, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }
}

struct Offer {
  int n;
  std::unique_ptr<http::TLSConn> conn;
};

uint16_t udpPortNumber = 0, sinkPortNumber = 0;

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
    if (kind == "punch") {
      // SELF and SINK name this stand-in's own UDP ports, which the test cannot know
      // before it starts.
      for (auto [word, port] : {std::pair<std::string, uint16_t>{"SELF", udpPortNumber}, {"SINK", sinkPortNumber}}) {
        for (size_t at; (at = arg.find(word)) != std::string::npos;) {
          arg.replace(at, word.size(), "127.0.0.1:" + std::to_string(port));
        }
      }
      text = "PUNCH " + arg + "\n";
    }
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
  auto& reflectScript = fs.String("reflect", "", "answers to the who-are-you queries in turn, separated by ','");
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
  // The reflector answers on the UDP port of the relay's own number. The system picks the
  // TCP port, and a UDP socket of another process may hold that number already (a test
  // beside this one): then another TCP port is taken, until both are free.
  uint16_t relayPort = 0, udpPort = 0, gwPort = 0;
  int relayFD = -1, udpFD = -1;
  for (int attempt = 0; attempt < 100 && udpFD < 0; ++attempt) {
    if (relayFD >= 0) ::close(relayFD);
    relayPort = 0;
    relayFD = listenTCP(relayPort);
    if (relayFD < 0) break;
    udpPort = relayPort;
    udpFD = bindUDP(udpPort);
  }
  int gwFD = listenTCP(gwPort);
  if (relayFD < 0 || gwFD < 0) {
    std::fprintf(stderr, "relay_standin: cannot listen\n");
    return 1;
  }
  uint16_t sinkPort = 0;
  int sinkFD = bindUDP(sinkPort);
  if (udpFD < 0 || sinkFD < 0) {
    std::fprintf(stderr, "relay_standin: cannot bind udp\n");
    return 1;
  }
  udpPortNumber = udpPort;
  sinkPortNumber = sinkPort;
  std::vector<std::string> answers;
  for (std::string_view s : base::Split(reflectScript, ",")) {
    if (!s.empty()) answers.emplace_back(s);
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

  say("sink " + std::to_string(sinkPort));
  std::thread(reflect, udpFD, udpPort, answers, true).detach();
  std::thread(reflect, sinkFD, sinkPort, std::vector<std::string>{}, false).detach();
  std::thread([gwFD] {
    for (;;) {
      int c = noDelay(::accept4(gwFD, nullptr, nullptr, SOCK_CLOEXEC));
      if (c >= 0) std::thread(pairGateway, c).detach();
    }
  }).detach();
  for (int n = 1;; n++) {
    int c = noDelay(::accept4(relayFD, nullptr, nullptr, SOCK_CLOEXEC));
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

#include "garnock/node/pipeline/tunnel.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/http/dial.h"
#include "base/http/url.h"
#include "base/log.h"
#include "garnock/node/pipeline/entrance_owner.h"
#include "pki/verifier.h"

namespace garnock {

std::atomic<int64_t> activeTunnels{0};

base::Result<std::unique_ptr<tcpListener>> tcpListener::Listen(const std::string& address) {
  std::string host, port;
  if (!base::http::SplitHostPort(address, host, port)) return base::Errorf("listen {}: missing port", address);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return base::Errorf("listen {}: not an IPv4 address", address);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("listen {}: socket failed", address);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return base::Errorf("listen tcp {}: {}", address, std::strerror(e));
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return std::unique_ptr<tcpListener>(new tcpListener(fd, host + ":" + std::to_string(ntohs(sa.sin_port))));
}

tcpListener::~tcpListener() {
  Close();
  ::close(fd_);
}

base::Result<int> tcpListener::Accept() {
  for (;;) {
    if (closed_.load()) return base::Errorf("accept {}: use of closed network connection", addr_);
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) {
      if (closed_.load()) {
        ::close(c);
        continue;
      }
      // The engines' RPC is many small messages each way: with Nagle's rule a reply that
      // followed an unacknowledged one waited for the peer's delayed acknowledgement.
      int one = 1;
      (void)::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return c;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return base::Errorf("accept {}: {}", addr_, closed_.load() ? "use of closed network connection" : std::strerror(errno));
  }
}

void tcpListener::Close() {
  // shutdown wakes a thread blocked in accept; the descriptor stays until the destructor
  // so that no other socket can take its number meanwhile.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

void splice(base::http::TLSConn& tls, int fd) {
  std::once_flag once;
  auto closeBoth = [&] {
    std::call_once(once, [&] {
      tls.Close();
      ::shutdown(fd, SHUT_RDWR);
    });
  };
  std::thread in([&] {  // the socket into TLS
    char buf[32 * 1024];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !tls.WriteAll(std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    closeBoth();
  });
  {  // TLS into the socket
    char buf[32 * 1024];
    for (;;) {
      auto n = tls.Read(buf, sizeof buf);
      if (!n) break;
      size_t off = 0;
      while (off < *n) {
        ssize_t w = ::send(fd, buf + off, *n - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        off += static_cast<size_t>(w);
      }
      if (off < *n) break;
    }
    closeBoth();
  }
  in.join();
  ::close(fd);
}

bool tcpUp(const std::string& address) {
  auto fd = base::http::DialTCP(base::Background(), address, base::kSecond, base::Duration());
  if (!fd) return false;
  ::close(*fd);
  return true;
}

std::string ownAddressToward(const std::string& url) {
  auto u = base::http::ParseURL(url);
  if (!u) return "";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(u->hostname().c_str(), u->portOrDefault().c_str(), &hints, &res) != 0 || res == nullptr) return "";
  std::string out;
  // Connecting a UDP socket only picks the route and the source address.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, res->ai_addr, res->ai_addrlen) == 0) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    char text[INET_ADDRSTRLEN] = {};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 &&
        (ntohl(sa.sin_addr.s_addr) >> 24) != 127 && ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text)) {
      out = text;
    }
  }
  if (fd >= 0) ::close(fd);
  ::freeaddrinfo(res);
  return out;
}

base::Result<std::string> tunnelAddress(const std::string& given, bool mtls, bool relay,
                                        const std::string& controllerURL, int port) {
  if (!given.empty()) {
    if (!mtls) return base::Error("-tunnel-listen needs mTLS (-ca)");
    std::string host, p;
    in_addr ip{};
    if (!base::http::SplitHostPort(given, host, p) || inet_pton(AF_INET, host.c_str(), &ip) != 1 || p.empty() ||
        p.find_first_not_of("0123456789") != std::string::npos || std::stoi(p) > 65535) {
      return base::Errorf("-tunnel-listen {}: want an IPv4 address and a port (10.0.0.5:18101)", given);
    }
    return given;
  }
  if (!mtls || relay) return std::string();
  const std::string own = ownAddressToward(controllerURL);
  return own.empty() ? std::string() : own + ":" + std::to_string(port);
}

namespace {

void serveOne(std::shared_ptr<pki::Identity> id, int fd, std::string headID, std::string target) {
  std::unique_ptr<base::http::TLSConn> tls;
  {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond * 10);
    auto c = base::http::TLSConn::Server(ctx, fd, id->ServerConfig(base::http::ClientAuth::Require));
    cancel();
    if (!c) return;  // a failed handshake is not worth a line: scanners and dropped heads
    tls = std::move(*c);
  }
  auto peer = id->Peer(&tls->state());
  if (!peer || peer->Role != "node" || peer->ID != headID) {
    base::log::Warn("rpc tunnel refused", {{"peer", peer ? peer->ID : ""},
                                           {"role", peer ? peer->Role : ""},
                                           {"want_head", headID}});
    tls->Close();
    return;
  }
  auto out = base::http::DialTCP(base::Background(), target, base::kSecond * 5, base::Duration());
  if (!out) {
    tls->Close();
    return;
  }
  base::log::Info("rpc tunnel open", {{"peer", peer->ID}});
  activeTunnels.fetch_add(1);
  splice(*tls, *out);
  activeTunnels.fetch_sub(1);
}

}  // namespace

void serveTunnel(const std::shared_ptr<pki::Identity>& id, tcpListener& l, const std::string& headID,
                 const std::string& target) {
  for (;;) {
    auto fd = l.Accept();
    if (!fd) return;
    std::thread(serveOne, id, *fd, headID, target).detach();
  }
}

base::Result<headTunnels> dialTunnelsWithDrop(const std::shared_ptr<pki::Identity>& id,
                                              const std::vector<RPCPeer>& peers) {
  std::vector<std::shared_ptr<tcpListener>> listeners;
  auto closeAll = [listeners = &listeners] {
    for (auto& l : *listeners) l->Close();
  };
  headTunnels out;
  for (const auto& p : peers) {
    auto l = tcpListener::Listen("127.0.0.1:0");
    if (!l) {
      closeAll();
      return l.error();
    }
    std::shared_ptr<tcpListener> shared(std::move(*l));
    listeners.push_back(shared);
    out.addrs.push_back(shared->Addr());
    auto cfg = id->ClientConfig(pki::ExpectID("node", p.NodeID));
    std::thread([shared, cfg, p] {
      for (;;) {
        auto local = shared->Accept();
        if (!local) return;
        if (!fromOwnUser(*local)) {
          base::log::Warn("rpc tunnel entrance refused another user's program", {{"worker", p.NodeID}});
          ::close(*local);
          continue;
        }
        std::thread([cfg, p, fd = *local] {
          auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond * 10);
          auto raw = base::http::DialTCP(ctx, p.Addr, base::kSecond * 10, base::Duration());
          base::Result<std::unique_ptr<base::http::TLSConn>> tls =
              raw ? base::http::TLSConn::Client(ctx, *raw, cfg) : base::Result<std::unique_ptr<base::http::TLSConn>>(raw.error());
          cancel();
          if (!tls) {
            base::log::Warn("rpc tunnel to worker failed",
                            {{"worker", p.NodeID}, {"addr", p.Addr}, {"err", tls.error().message()}});
            ::close(fd);
            return;
          }
          splice(**tls, fd);
        }).detach();
      }
    }).detach();
  }
  out.close = [listeners] {
    for (auto& l : listeners) l->Close();
  };
  return out;
}

}  // namespace garnock

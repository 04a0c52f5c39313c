#include "garnock/node/pipeline/tunnel.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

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
  // Non-blocking, so that an event loop's accept never waits on a connection that went
  // away between its poll and its accept.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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

base::Result<int> tcpListener::Accept(tcpPeer* from) {
  for (;;) {
    auto c = AcceptReady(from);
    if (!c || *c >= 0) return c;
    // Close wakes the poll: a listener shut down reads as ready. Out of descriptors, the
    // waiting connection stays ready, so look again a little later.
    pollfd p{fd_, POLLIN, 0};
    (void)::poll(&p, 1, *c == kOutOfDescriptors ? 100 : -1);
  }
}

base::Result<int> tcpListener::AcceptReady(tcpPeer* from) {
  for (;;) {
    if (closed_.load()) return base::Errorf("accept {}: use of closed network connection", addr_);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
    if (c >= 0) {
      if (closed_.load()) {
        ::close(c);
        continue;
      }
      // The engines' RPC is many small messages each way: with Nagle's rule a reply that
      // followed an unacknowledged one waited for the peer's delayed acknowledgement.
      int one = 1;
      (void)::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (from) *from = {ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
      return c;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kNoneWaiting;
    // A connection reset before it was taken, or no descriptor left for it: the
    // listener itself is fine, and a later accept may succeed.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) return kOutOfDescriptors;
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
  std::thread in;
  try {
    in = std::thread([&] {  // the socket into TLS
      char buf[32 * 1024];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !tls.WriteAll(std::string_view(buf, static_cast<size_t>(n)))) break;
      }
      closeBoth();
    });
  } catch (const std::system_error& e) {
    base::log::Warn("rpc tunnel dropped", {{"err", e.what()}});
    closeBoth();
    ::close(fd);
    return;
  }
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

base::Result<int> tunnelTarget::dial(base::Duration limit) const {
  if (net) return net->Dial(addr, limit);
  return base::http::DialTCP(base::Background(), addr, limit, base::Duration());
}

bool tcpUp(const tunnelTarget& target) {
  auto fd = target.dial(base::kSecond);
  if (!fd) return false;
  ::close(*fd);
  return true;
}

bool tcpUp(const std::string& address) { return tcpUp(tunnelTarget(address)); }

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

int64_t steadyNS() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs `fn` on a detached thread; false, and `fn` never runs, when the system gives no
// thread (a task limit reached): the caller then drops the one connection it was for.
bool startThread(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
    return true;
  } catch (const std::system_error& e) {
    base::log::Warn("rpc tunnel dropped", {{"err", e.what()}});
    return false;
  }
}

// The connections of one listener still in their handshake, counted in all and per peer
// address, so that one source cannot take every place.
class pendingCount {
 public:
  explicit pendingCount(const tunnelLimits& lim) : lim_(lim) {}
  bool admit(uint32_t peer) {
    if (total_ >= lim_.pending || perPeer_[peer] >= lim_.pendingPerPeer) return false;
    total_++;
    perPeer_[peer]++;
    return true;
  }
  void release(uint32_t peer) {
    total_--;
    if (--perPeer_[peer] == 0) perPeer_.erase(peer);
  }

 private:
  const tunnelLimits& lim_;
  int total_ = 0;
  std::unordered_map<uint32_t, int> perPeer_;
};

struct pendingHandshake {
  std::unique_ptr<base::http::TLSConn> tls;
  uint32_t peer;
  int64_t firstByteBy, handshakeBy;  // steady nanoseconds
  bool heard = false;                // the peer has sent something
  short wants = POLLIN;
  int64_t deadline() const { return heard ? handshakeBy : std::min(firstByteBy, handshakeBy); }
};

// A verified head's connection, on a thread of its own: dialled through to the RPC server
// and spliced.
void spliceToTarget(std::unique_ptr<base::http::TLSConn> tls, const std::string& peerID, const tunnelTarget& target,
                    const std::shared_ptr<std::atomic<int>>& open) {
  auto out = target.dial(base::kSecond * 5);
  if (!out) {
    tls->Close();
  } else {
    base::log::Info("rpc tunnel open", {{"peer", peerID}});
    activeTunnels.fetch_add(1);
    splice(*tls, *out);
    activeTunnels.fetch_sub(1);
  }
  open->fetch_sub(1);
}

}  // namespace

void serveTunnel(const std::shared_ptr<pki::Identity>& id, tcpListener& l, const std::string& headID,
                 const tunnelTarget& target, const tunnelLimits& lim) {
  pendingCount counts(lim);
  std::list<pendingHandshake> pending;
  // Tunnels spliced from this listener; their threads may outlive the loop.
  auto open = std::make_shared<std::atomic<int>>(0);
  std::vector<pollfd> fds;
  int64_t acceptPausedUntil = 0;
  auto finished = [&](pendingHandshake& h) {
    auto peer = id->Peer(&h.tls->state());
    if (!peer || peer->Role != "node" || peer->ID != headID) {
      base::log::Warn("rpc tunnel refused", {{"peer", peer ? peer->ID : ""},
                                             {"role", peer ? peer->Role : ""},
                                             {"want_head", headID}});
      return;
    }
    if (open->load() >= lim.tunnels) {
      base::log::Warn("rpc tunnel dropped", {{"peer", peer->ID}, {"err", "too many tunnels open"}});
      return;
    }
    open->fetch_add(1);
    auto tls = std::make_shared<std::unique_ptr<base::http::TLSConn>>(std::move(h.tls));
    if (!startThread([tls, peerID = peer->ID, target, open] { spliceToTarget(std::move(*tls), peerID, target, open); })) {
      open->fetch_sub(1);
    }
  };
  for (;;) {
    const int64_t now = steadyNS();
    const bool accepting = now >= acceptPausedUntil;
    fds.assign(1, pollfd{l.fd(), short(accepting ? POLLIN : 0), 0});
    int64_t next = accepting ? 0 : acceptPausedUntil;
    for (const auto& h : pending) {
      fds.push_back({h.tls->fd(), h.wants, 0});
      if (next == 0 || h.deadline() < next) next = h.deadline();
    }
    const int wait = next == 0 ? -1 : int(std::clamp<int64_t>((next - now + 999'999) / 1'000'000, 0, 60'000));
    if (::poll(fds.data(), fds.size(), wait) < 0 && errno != EINTR) {
      base::log::Error("rpc tunnel listener", {{"err", std::strerror(errno)}});
      return;
    }
    const int64_t after = steadyNS();
    size_t i = 1;
    for (auto it = pending.begin(); it != pending.end(); i++) {
      bool done = false;
      if (fds[i].revents != 0) {
        it->heard = true;
        auto wants = it->tls->Advance();
        if (!wants) {
          done = true;  // a failed handshake is not worth a line: scanners and dropped heads
        } else if (*wants == 0) {
          finished(*it);
          done = true;
        } else {
          it->wants = *wants;
        }
      }
      if (!done && after >= it->deadline()) done = true;
      if (done) {
        counts.release(it->peer);
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    if (fds[0].revents == 0) continue;
    // Take what has queued up, but not without end, so the handshakes under way move on.
    for (int n = 0; n < 256; n++) {
      tcpPeer from;
      auto fd = l.AcceptReady(&from);
      if (!fd) return;
      if (*fd == tcpListener::kOutOfDescriptors) acceptPausedUntil = after + base::kSecond.nanoseconds() / 10;
      if (*fd < 0) break;
      // Past the bounds the connection is closed at once: its peer learns it at once,
      // and nothing here waits on it.
      if (!counts.admit(from.ip)) {
        ::close(*fd);
        continue;
      }
      auto tls = base::http::TLSConn::PendingServer(*fd, id->ServerConfig(base::http::ClientAuth::Require));
      if (!tls) {
        counts.release(from.ip);
        continue;
      }
      pending.push_back({.tls = std::move(*tls),
                         .peer = from.ip,
                         .firstByteBy = after + lim.firstByte.nanoseconds(),
                         .handshakeBy = after + lim.handshake.nanoseconds()});
    }
  }
}

namespace {

// One head entrance: its local connections wait in a bounded queue for a few dialler
// threads, which reach the worker and hand each tunnel a thread of its own.
class entrance : public std::enable_shared_from_this<entrance> {
 public:
  entrance(RPCPeer peer, base::http::TLSClientConfig cfg, const tunnelLimits& lim)
      : peer_(std::move(peer)), cfg_(std::move(cfg)), lim_(lim) {}

  // Queues a local connection (owned from here on); false when it was closed at once.
  bool take(int fd) {
    std::unique_lock lock(mu_);
    if (closed_ || queue_.size() >= size_t(lim_.pending)) {
      ::close(fd);
      return false;
    }
    queue_.push_back(fd);
    if (dialers_ >= lim_.dialers) return true;
    dialers_++;
    lock.unlock();
    if (startThread([self = shared_from_this()] { self->dial(); })) return true;
    lock.lock();
    // With no dialler left to take it, the connection would wait for ever.
    if (--dialers_ == 0) {
      for (int q : queue_) ::close(q);
      queue_.clear();
      return false;
    }
    return true;
  }

  // Closes what is still queued; tunnels already spliced run until their ends close.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (int q : queue_) ::close(q);
    queue_.clear();
  }

 private:
  void dial() {
    for (;;) {
      int fd;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) {
          dialers_--;
          return;
        }
        fd = queue_.front();
        queue_.pop_front();
      }
      dialOne(fd);
    }
  }

  void dialOne(int fd) {
    if (open_.load() >= lim_.tunnels) {
      base::log::Warn("rpc tunnel to worker failed",
                      {{"worker", peer_.NodeID}, {"addr", peer_.Addr}, {"err", "too many tunnels open"}});
      ::close(fd);
      return;
    }
    auto [ctx, cancel] = base::WithTimeout(base::Background(), lim_.handshake);
    auto raw = base::http::DialTCP(ctx, peer_.Addr, lim_.handshake, base::Duration());
    base::Result<std::unique_ptr<base::http::TLSConn>> tls =
        raw ? base::http::TLSConn::Client(ctx, *raw, cfg_) : base::Result<std::unique_ptr<base::http::TLSConn>>(raw.error());
    cancel();
    if (tls && closed_.load()) {
      (*tls)->Close();
      ::close(fd);
      return;
    }
    if (!tls) {
      base::log::Warn("rpc tunnel to worker failed",
                      {{"worker", peer_.NodeID}, {"addr", peer_.Addr}, {"err", tls.error().message()}});
      ::close(fd);
      return;
    }
    open_.fetch_add(1);
    auto conn = std::make_shared<std::unique_ptr<base::http::TLSConn>>(std::move(*tls));
    if (!startThread([conn, fd, self = shared_from_this()] {
          splice(**conn, fd);
          self->open_.fetch_sub(1);
        })) {
      open_.fetch_sub(1);
      (*conn)->Close();
      ::close(fd);
    }
  }

  const RPCPeer peer_;
  const base::http::TLSClientConfig cfg_;
  const tunnelLimits lim_;
  std::mutex mu_;
  std::deque<int> queue_;
  int dialers_ = 0;
  std::atomic<bool> closed_{false};
  std::atomic<int> open_{0};
};

}  // namespace

base::Result<headTunnels> dialTunnelsWithDrop(const std::shared_ptr<pki::Identity>& id,
                                              const std::vector<RPCPeer>& peers, const tunnelLimits& lim) {
  std::vector<std::shared_ptr<tcpListener>> listeners;
  std::vector<std::shared_ptr<entrance>> entrances;
  auto closeAll = [&listeners, &entrances] {
    for (auto& e : entrances) e->close();
    for (auto& l : listeners) l->Close();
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
    auto e = std::make_shared<entrance>(p, id->ClientConfig(pki::ExpectID("node", p.NodeID)), lim);
    entrances.push_back(e);
    if (!startThread([shared, e, worker = p.NodeID] {
          for (;;) {
            tcpPeer from;
            auto local = shared->Accept(&from);
            if (!local) return;
            // Only the node's own user may use an entrance; decided before it is queued.
            if (!fromOwnUser(*local)) {
              base::log::Warn("rpc tunnel entrance refused another user's program", {{"worker", worker}});
              ::close(*local);
              continue;
            }
            e->take(*local);
          }
        })) {
      closeAll();
      return base::Error("rpc tunnels: no thread for an entrance");
    }
  }
  out.close = [listeners, entrances] {
    for (auto& e : entrances) e->close();
    for (auto& l : listeners) l->Close();
  };
  return out;
}

}  // namespace garnock

#include "speech/guarded_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/crypto.h>

#include "speech/replies.h"

namespace speech {

using Clock = std::chrono::steady_clock;

struct GuardedServer::Conn {
  int fd = -1;
  std::string buf;  // bytes read and not yet taken by a request
  Clock::time_point deadline{};
  bool idle = false;  // kept alive, with nothing of its next request yet
  bool fresh = true;  // its buffer is still to be looked at
  bool body = false;  // served on one of the workers for requests with a body
  size_t served = 0;
};

namespace {

// Set by the admission check on the worker that runs it: a refused request may leave its
// body unread, so its connection is not kept.
thread_local bool tRefused = false;

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Waits until `fd` is ready for `events` or `until` passes; a hang-up or an error counts as
// ready, for the read or write that follows to see it.
bool waitReady(int fd, short events, Clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left < 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, int(std::min<long long>(left + 1, 60000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// A last word from the gate to a connection it drops; whether it arrives does not matter.
void sayAndClose(int fd, std::string_view status) {
  const std::string reply = "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

void addressOf(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                     : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (r != 0) return;
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

// One request's view of its connection: the bytes the gate read first, then the socket,
// until the body's deadline and for at most `budget` bytes more (the layer bounds only a
// declared length, not a chunked body or one read to the end).
class ConnStream : public httplib::Stream {
 public:
  ConnStream(GuardedServer::Conn& c, Clock::time_point readUntil, size_t budget, std::chrono::milliseconds write)
      : c_(c), readUntil_(readUntil), budget_(budget), write_(write) {}

  bool is_readable() const override { return off_ < c_.buf.size() || waitReady(c_.fd, POLLIN, readUntil_); }
  bool is_writable() const override { return waitReady(c_.fd, POLLOUT, Clock::now() + write_); }

  ssize_t read(char* ptr, size_t size) override {
    while (off_ == c_.buf.size()) {
      c_.buf.clear();
      off_ = 0;
      if (budget_ == 0 || !waitReady(c_.fd, POLLIN, readUntil_)) return fail();
      char chunk[16384];
      const ssize_t n = ::recv(c_.fd, chunk, std::min(sizeof chunk, budget_), 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) {
        broken_ = true;
        return n;
      }
      budget_ -= size_t(n);
      c_.buf.assign(chunk, size_t(n));
    }
    const size_t k = std::min(size, c_.buf.size() - off_);
    std::copy_n(c_.buf.data() + off_, k, ptr);
    off_ += k;
    return ssize_t(k);
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      if (!waitReady(c_.fd, POLLOUT, Clock::now() + write_)) return fail();
      const ssize_t n = ::send(c_.fd, ptr, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return fail();
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(c_.fd, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(c_.fd, false, ip, port); }
  socket_t socket() const override { return c_.fd; }

  // Leaves in the connection's buffer only the bytes read past this request: the start
  // of the next one.
  void keepRest() {
    c_.buf.erase(0, off_);
    off_ = 0;
  }
  bool broken() const { return broken_; }

 private:
  ssize_t fail() {
    broken_ = true;
    return -1;
  }

  GuardedServer::Conn& c_;
  size_t off_ = 0;
  Clock::time_point readUntil_;
  size_t budget_;
  std::chrono::milliseconds write_;
  bool broken_ = false;
};

// The accept loop hands each connection on at once: the gate, not a worker, waits for it.
class HandOn : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  }
  return out;
}

// A Host of this computer: a loopback name or the listening address, with no port or ours.
bool hostAllowed(const std::string& host, int port) {
  std::string h = lower(host);
  const std::string suffix = ":" + std::to_string(port);
  if (h.size() > suffix.size() && h.ends_with(suffix)) h.resize(h.size() - suffix.size());
  return h == "127.0.0.1" || h == "localhost" || h == "[::1]";
}

// The server has no pages of its own, so a call from any page but one of its own address
// comes from another site.
bool originAllowed(const std::string& origin, int port) {
  const std::string o = lower(origin);
  const std::string p = ":" + std::to_string(port);
  return o == "http://127.0.0.1" + p || o == "http://localhost" + p;
}

bool keyMatches(const std::string& header, const std::string& key) {
  constexpr std::string_view kBearer = "Bearer ";
  if (header.size() != kBearer.size() + key.size() || !header.starts_with(kBearer)) return false;
  return CRYPTO_memcmp(header.data() + kBearer.size(), key.data(), key.size()) == 0;
}

}  // namespace

struct GuardedServer::Gate {
  GuardedServer* server = nullptr;
  GuardLimits limits;
  int wakeRead = -1, wakeWrite = -1;

  std::mutex mu;
  std::condition_variable work;                 // a job came, or the end
  std::deque<std::unique_ptr<Conn>> jobs;       // guarded by mu
  std::vector<std::unique_ptr<Conn>> incoming;  // guarded by mu: for the gate thread
  size_t busy = 0, bodyBusy = 0;                // guarded by mu
  bool stopping = false;                        // guarded by mu
  std::atomic<size_t> waiting{0};               // connections in the gate or on their way to it

  std::thread gateThread;
  std::vector<std::thread> workers;

  void wake() {
    const char b = 1;
    (void)!::write(wakeWrite, &b, 1);
  }

  // Takes a connection into the gate, from the accept loop or back from a worker.
  void admit(std::unique_ptr<Conn> c) {
    waiting++;
    {
      std::lock_guard lock(mu);
      incoming.push_back(std::move(c));
    }
    wake();
  }

  // A complete head: to a worker when one is free for it, else refused at once.
  void dispatch(std::unique_ptr<Conn> c) {
    const bool body = !c->buf.starts_with("GET ");
    {
      std::lock_guard lock(mu);
      if (busy < limits.workers && (!body || bodyBusy < limits.bodyWorkers)) {
        busy++;
        if (body) bodyBusy++;
        c->body = body;
        jobs.push_back(std::move(c));
        work.notify_one();
        return;
      }
    }
    sayAndClose(c->fd, "503 Service Unavailable");
  }

  // Looks at what came into a connection's buffer and whether it is due: false when the
  // connection left the gate, handed on or dropped.
  bool look(std::unique_ptr<Conn>& slot, Clock::time_point now) {
    Conn& c = *slot;
    if (c.fresh) {
      c.fresh = false;
      if (c.idle && !c.buf.empty()) {
        c.idle = false;
        c.deadline = now + limits.head;
      }
      if (c.buf.find("\r\n\r\n") != std::string::npos) {
        waiting--;
        dispatch(std::move(slot));
        return false;
      }
      if (c.buf.size() > limits.headBytes) {
        waiting--;
        sayAndClose(c.fd, "431 Request Header Fields Too Large");
        return false;
      }
    }
    if (now < c.deadline) return true;
    waiting--;
    if (c.idle || c.deadline == Clock::time_point::min()) closeFd(c.fd);
    else sayAndClose(c.fd, "408 Request Timeout");
    return false;
  }

  void gateLoop() {
    std::vector<std::unique_ptr<Conn>> conns;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (stopping) break;
        for (auto& c : incoming) conns.push_back(std::move(c));
        incoming.clear();
      }
      const auto now = Clock::now();
      for (size_t i = 0; i < conns.size();) {
        if (look(conns[i], now)) {
          ++i;
          continue;
        }
        conns[i] = std::move(conns.back());
        conns.pop_back();
      }

      fds.assign(1, pollfd{wakeRead, POLLIN, 0});
      Clock::time_point next = Clock::time_point::max();
      for (auto& c : conns) {
        fds.push_back(pollfd{c->fd, POLLIN, 0});
        next = std::min(next, c->deadline);
      }
      int timeout = -1;
      if (next != Clock::time_point::max()) {
        timeout = int(std::clamp<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1, 0, 60000));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0) continue;
      if (fds[0].revents != 0) {
        char drain[256];
        while (::read(wakeRead, drain, sizeof drain) > 0) {
        }
      }
      // The list is as it was when the poll was set up: newcomers wait for the next turn.
      for (size_t i = 0; i < conns.size(); ++i) {
        if (fds[i + 1].revents == 0) continue;
        Conn& c = *conns[i];
        char chunk[4096];
        const ssize_t got = ::recv(c.fd, chunk, sizeof chunk, 0);
        if (got > 0) {
          c.buf.append(chunk, size_t(got));
          c.fresh = true;
        } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          c.deadline = Clock::time_point::min();  // gone: dropped at the next look
          c.fresh = false;
        }
      }
    }
    for (auto& c : conns) closeFd(c->fd);
  }

  void workerLoop() {
    for (;;) {
      std::unique_ptr<Conn> c;
      {
        std::unique_lock lock(mu);
        work.wait(lock, [&] { return stopping || !jobs.empty(); });
        if (stopping) return;
        c = std::move(jobs.front());
        jobs.pop_front();
      }
      const bool keep = server->serveOne(*c);
      {
        std::lock_guard lock(mu);
        busy--;
        if (c->body) bodyBusy--;
      }
      if (!keep) {
        closeFd(c->fd);
        continue;
      }
      c->idle = c->buf.empty();
      c->fresh = true;
      c->deadline = Clock::now() + (c->idle ? limits.idle : limits.head);
      admit(std::move(c));
    }
  }
};

GuardedServer::GuardedServer(GuardLimits limits, int port, std::string key) : gate_(std::make_unique<Gate>()) {
  gate_->server = this;
  gate_->limits = limits;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) == 0) {
    gate_->wakeRead = pipeFds[0];
    gate_->wakeWrite = pipeFds[1];
  }
  new_task_queue = [] { return new HandOn; };
  set_pre_routing_handler([port, key = std::move(key)](const httplib::Request& req, httplib::Response& res) {
    auto refuse = [&](int status, const char* message) {
      tRefused = true;
      if (message != nullptr) ErrorReply(res, status, message);
      else res.status = status;
      return httplib::Server::HandlerResponse::Handled;
    };
    // A route answers one method only; the layer would otherwise answer HEAD from GET.
    if (req.method == "HEAD") return refuse(404, nullptr);
    if (req.has_header("Host") && !hostAllowed(req.get_header_value("Host"), port)) {
      return refuse(403, "this server answers only for 127.0.0.1");
    }
    if (req.has_header("Origin") && !originAllowed(req.get_header_value("Origin"), port)) {
      return refuse(403, "web pages may not call this server");
    }
    if (!key.empty() && req.path != "/health" && !keyMatches(req.get_header_value("Authorization"), key)) {
      return refuse(401, "missing or wrong API key");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // The layer answers a body it could not read (too large, badly framed) and goes on
  // reading the connection as if the body were gone: such a connection is not kept.
  set_logger([](const httplib::Request&, const httplib::Response& res) {
    if (res.status >= 400) tRefused = true;
  });
  gate_->gateThread = std::thread([g = gate_.get()] { g->gateLoop(); });
  for (size_t i = 0; i < limits.workers; ++i) gate_->workers.emplace_back([g = gate_.get()] { g->workerLoop(); });
}

GuardedServer::~GuardedServer() {
  {
    std::lock_guard lock(gate_->mu);
    gate_->stopping = true;
  }
  gate_->work.notify_all();
  gate_->wake();
  gate_->gateThread.join();
  for (auto& t : gate_->workers) t.join();
  for (auto& c : gate_->jobs) closeFd(c->fd);
  for (auto& c : gate_->incoming) closeFd(c->fd);
  closeFd(gate_->wakeRead);
  closeFd(gate_->wakeWrite);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  // The layer answers 500 to a socket numbered past what select takes; a full gate drops
  // the newcomer rather than keep it waiting.
  if (gate_->waiting.load() >= gate_->limits.waiting || sock >= FD_SETSIZE - 16) {
    closeFd(sock);
    return true;
  }
  const int flags = ::fcntl(sock, F_GETFL);
  ::fcntl(sock, F_SETFL, flags | O_NONBLOCK);
  // The layer writes a reply's head and body apart; with Nagle's wait on a kept-alive
  // connection the body sits out the client's delayed acknowledgement.
  const int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto c = std::make_unique<Conn>();
  c->fd = sock;
  c->deadline = Clock::now() + gate_->limits.head;
  gate_->admit(std::move(c));
  return true;
}

bool GuardedServer::serveOne(Conn& c) {
  c.served++;
  const bool last = c.served >= gate_->limits.keepAliveRequests;
  // Room for a chunked body's framing besides the body itself.
  const size_t limit = payload_max_length_, extra = limit / 16 + gate_->limits.headBytes;
  const size_t budget = limit > SIZE_MAX - extra ? SIZE_MAX : limit + extra;
  ConnStream stream(c, Clock::now() + gate_->limits.body, budget, gate_->limits.write);
  tRefused = false;
  bool closed = false;
  const bool ok = process_request(stream, last, closed, {});
  stream.keepRest();
  return ok && !closed && !last && !tRefused && !stream.broken();
}

}  // namespace speech

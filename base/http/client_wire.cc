#include "base/http/client_wire.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <boost/beast/http/basic_parser.hpp>
#include <fmt/format.h>

#include "base/http/unreachable.h"

namespace base::http::internal {
namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;
using sv = boost::beast::string_view;
using Steady = std::chrono::steady_clock;

constexpr size_t kReadChunk = 16 * 1024;
constexpr size_t kUploadPiece = 64 * 1024;
constexpr uint32_t kHeadLimit = 1 << 20;
constexpr auto kDefaultIdleLife = std::chrono::seconds(90);

// Shuts the connection down when the request's context ends during a wait on it, so
// that the wait returns at once. Only then: an answer already read stays readable after
// its context ends, and its connection can be kept. The context may end on another
// thread at any moment, hence the lock.
struct Interrupt {
  std::mutex mu;
  int fd = -1;
  bool waiting = false;
  void set(int f) {
    std::lock_guard lock(mu);
    fd = f;
  }
  void wait(bool on) {
    std::lock_guard lock(mu);
    waiting = on;
  }
  void fire() {
    std::lock_guard lock(mu);
    if (waiting && fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
};

// An answer's head and body, parsed straight into the reader's buffer.
class Parser : public bhttp::basic_parser<false> {
 public:
  int status = 0;
  Header header, trailer;
  bool headDone = false;
  char* out = nullptr;
  size_t room = 0;

 private:
  void on_request_impl(bhttp::verb, sv, sv, int, error_code&) override {}
  void on_response_impl(int code, sv, int, error_code&) override { status = code; }
  void on_field_impl(bhttp::field, sv name, sv value, error_code&) override {
    (headDone ? trailer : header).Add(std::string(name), std::string(value));
  }
  void on_header_impl(error_code&) override { headDone = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(sv body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, sv, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, sv body, error_code& ec) override { return take(body, ec); }
  void on_finish_impl(error_code&) override {}

  size_t take(sv body, error_code& ec) {
    if (room == 0) {
      ec = bhttp::error::need_buffer;
      return 0;
    }
    size_t k = std::min(room, body.size());
    std::memcpy(out, body.data(), k);
    out += k;
    room -= k;
    return k;
  }
};

class WireAnswer : public ClientResponse::Source {
 public:
  WireAnswer(std::shared_ptr<WirePool> pool, const ClientOptions& opts, const Context& ctx, ClientRequest req,
             const URL& url)
      : pool_(std::move(pool)), ctx_(ctx), req_(std::move(req)), url_(url) {
    std::string host = url_.hostname();
    key_ = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + url_.portOrDefault();
    timeout_ = req_.timeout.nanoseconds() > 0 ? req_.timeout : opts.timeout;
    if (timeout_.nanoseconds() > 0) deadline_ = Steady::now() + timeout_.chrono();
    if (auto d = ctx_.Deadline()) {
      auto at = Steady::now() + (*d - SystemClock().Now()).chrono();
      if (at < deadline_) {
        deadline_ = at;
        deadlineFromContext_ = true;
      }
    }
    connectTimeout_ = opts.connectTimeout;
    resetParser();
  }

  ~WireAnswer() override {
    onDone_.reset();
    interrupt_->set(-1);
    if (fd_ < 0) return;
    if (Ended() && reusable()) {
      pool_->put(key_, fd_);
    } else {
      ::close(fd_);
    }
  }

  int status() const override { return parser_->status; }
  const Header& header() const override { return parser_->header; }
  const Header& trailer() const override { return parser_->trailer; }
  bool Ended() const override { return !failed_ && parser_->is_done(); }

  Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0 || parser_->is_done()) return size_t(0);
    if (failed_) return *failed_;
    for (;;) {
      parser_->out = buf;
      parser_->room = n;
      if (auto ok = parse(); !ok) return fail(ok.error());
      size_t got = n - parser_->room;
      if (got > 0 || parser_->is_done()) return got;
      if (auto ok = fill(); !ok) return fail(ok.error());
    }
  }

  // Sends the request and reads the answer's head; a pooled connection that turns out to
  // have been closed by the server is replaced once, when the body can be sent again.
  Result<void> start() {
    std::string head;
    if (auto ok = buildHead(head); !ok) return ok;
    onDone_ = ctx_.OnDone([i = interrupt_] { i->fire(); });
    for (int attempt = 0;; attempt++) {
      bool reused = false;
      fd_ = attempt == 0 ? pool_->take(key_) : -1;
      if (fd_ >= 0) {
        reused = true;
        interrupt_->set(fd_);
      } else if (auto ok = dial(); !ok) {
        return ok;
      }
      if (ctx_.Done()) return error("");
      if (req_.onSend) req_.onSend();
      auto sent = sendRequest(head);
      Result<void> got = sent ? readHead() : Result<void>(sent.error());
      if (!sent && !bodyError_ && !ctx_.Done() && !timedOut_ && readHead()) {
        // The server answered before it took the whole body (a refusal) and stopped
        // reading: its answer stands, and the connection is done.
        noReuse_ = true;
        return Ok();
      }
      if (got) return Ok();
      const bool replay = reused && attempt == 0 && !req_.bodyReader && received_ == 0 && !ctx_.Done() &&
                          !bodyError_ && !timedOut_;
      interrupt_->set(-1);
      ::close(fd_);
      fd_ = -1;
      if (!replay) return got;
      resetParser();
    }
  }

 private:
  bool reusable() const { return !noReuse_ && parser_->keep_alive() && rpos_ == rbuf_.size() && parser_->status != 101; }

  base::Error fail(const base::Error& e) {
    failed_ = e;
    return e;
  }

  // The error of a request that failed for `why`, naming what ended it first.
  base::Error error(std::string_view why, const base::Error* cause = nullptr) {
    std::string text = fmt::format("{} \"{}\": ", OpName(req_.method), req_.url);
    if (bodyError_) return base::Error(text + bodyError_->message(), *bodyError_);
    if (auto err = ctx_.Err()) return base::Error(text + err->message(), *err);
    if (timedOut_ && deadlineFromContext_) return base::Error(text + ErrDeadlineExceeded.message(), ErrDeadlineExceeded);
    if (timedOut_) return base::Error(text + fmt::format("timeout after {}", timeout_.String()), ErrTimedOut);
    return cause ? base::Error(text + std::string(why), *cause) : base::Error(text + std::string(why));
  }

  // Waits until `fd` is ready for `events` or the request's time is up.
  Result<void> wait(int fd, short events, Steady::time_point until) {
    // Marked before the context is looked at, so an end that comes after the look
    // finds the wait and breaks it.
    interrupt_->wait(true);
    auto r = waitMarked(fd, events, until);
    interrupt_->wait(false);
    return r;
  }

  Result<void> waitMarked(int fd, short events, Steady::time_point until) {
    for (;;) {
      if (ctx_.Done()) return error("");
      int ms = -1;
      if (until != Steady::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Steady::now()).count();
        if (left <= 0) {
          timedOut_ = until == deadline_;
          return error("connection timed out");
        }
        ms = int(std::min<int64_t>(left, 60'000));
      }
      pollfd p{fd, events, 0};
      int r = ::poll(&p, 1, ms);
      if (r > 0) return Ok();
      if (r < 0 && errno != EINTR) return error(std::strerror(errno));
    }
  }

  Result<void> dial() {
    const std::string host = url_.hostname(), port = url_.portOrDefault();
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
      return error(fmt::format("Could not resolve host: {}", host), &ErrNoSuchHost);
    }
    const auto connectBy = std::min(deadline_, connectTimeout_.nanoseconds() > 0
                                                   ? Steady::now() + connectTimeout_.chrono()
                                                   : Steady::time_point::max());
    std::string why = "no address";
    bool refused = false;  // a computer answered, and nothing listened
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        why = std::strerror(errno);
        continue;
      }
      interrupt_->set(fd);
      int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
      if (rc != 0 && errno == EINPROGRESS) {
        auto ready = wait(fd, POLLOUT, connectBy);
        if (!ready) {
          interrupt_->set(-1);
          ::close(fd);
          ::freeaddrinfo(res);
          if (ctx_.Done() || timedOut_) return ready;
          return error(fmt::format("Failed to connect to {} port {}: connection timed out", host, port), &ErrUnreachable);
        }
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        errno = err;
      }
      if (rc == 0) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        fd_ = fd;
        ::freeaddrinfo(res);
        return Ok();
      }
      why = std::strerror(errno);
      refused = refused || errno == ECONNREFUSED;
      interrupt_->set(-1);
      ::close(fd);
    }
    ::freeaddrinfo(res);
    if (ctx_.Done()) return error("");
    return error(fmt::format("Failed to connect to {} port {}: {}", host, port, why),
                 refused ? &ErrRefused : &ErrUnreachable);
  }

  Result<void> buildHead(std::string& head) {
    const std::string& m = req_.method;
    head.reserve(512 + (req_.bodyReader ? 0 : req_.body.size()));
    head.append(m).append(" ").append(url_.requestURI()).append(" HTTP/1.1\r\n");
    if (!req_.header.Has("Host")) head.append("Host: ").append(url_.host).append("\r\n");
    for (const auto& [name, value] : req_.header) {
      if (!ValidHeaderField(name, value)) return error(fmt::format("invalid header field {:?}", name));
      if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) continue;
      head.append(name).append(": ").append(value).append("\r\n");
    }
    const bool hasBody = !req_.body.empty() || req_.bodyReader || m == "POST" || m == "PUT" || m == "PATCH";
    if (m != "HEAD" && hasBody) {
      const int64_t size = req_.bodyReader ? req_.contentLength : int64_t(req_.body.size());
      if (size >= 0) {
        head.append("Content-Length: ").append(std::to_string(size)).append("\r\n");
      } else {
        head.append("Transfer-Encoding: chunked\r\n");
      }
    }
    head.append("\r\n");
    // A body held in memory goes with the head, in one write: the server gets the
    // request in one piece (and a resend on a new connection sends the same bytes).
    if (m != "HEAD" && !req_.bodyReader) head.append(req_.body);
    return Ok();
  }

  // Writes all of `data`, waiting while the socket is full.
  Result<void> write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(size_t(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (auto ok = wait(fd_, POLLOUT, deadline_); !ok) return ok;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return error(fmt::format("Send failure: {}", std::strerror(errno)), &ErrCutOff);
      }
    }
    return Ok();
  }

  Result<void> sendRequest(const std::string& head) {
    if (auto ok = write(head); !ok || !req_.bodyReader) return ok;
    const bool chunked = req_.contentLength < 0;
    std::string piece(kUploadPiece, '\0');
    int64_t sent = 0;
    for (;;) {
      auto n = req_.bodyReader(piece.data(), piece.size());
      if (!n) {
        bodyError_ = n.error();
        return error("");
      }
      if (*n == 0) break;
      sent += int64_t(*n);
      if (!chunked && sent > req_.contentLength) return error("request body longer than its Content-Length");
      std::string_view data(piece.data(), *n);
      if (chunked) {
        char hex[20];
        auto [end, ec] = std::to_chars(hex, hex + sizeof hex, data.size(), 16);
        std::string frame(hex, end);
        frame.append("\r\n").append(data).append("\r\n");
        if (auto ok = write(frame); !ok) return ok;
      } else if (auto ok = write(data); !ok) {
        return ok;
      }
    }
    if (chunked) return write("0\r\n\r\n");
    if (sent < req_.contentLength) return error("request body shorter than its Content-Length");
    return Ok();
  }

  // Reads more of the answer into the read buffer; an end of the connection is passed to
  // the parser, which takes it as the end of a body without a length or as an error.
  Result<void> fill() {
    if (rpos_ > 0 && rpos_ == rbuf_.size()) {
      rbuf_.clear();
      rpos_ = 0;
    } else if (rpos_ > kReadChunk) {
      rbuf_.erase(0, rpos_);
      rpos_ = 0;
    }
    for (;;) {
      // Read on the stack and appended: growing the buffer by a whole chunk would clear
      // 16 KiB for each small piece of a stream.
      char piece[kReadChunk];
      ssize_t n = ::recv(fd_, piece, sizeof piece, 0);
      if (n > 0) {
        rbuf_.append(piece, size_t(n));
        received_ += size_t(n);
        return Ok();
      }
      if (n == 0) {
        if (ctx_.Done()) return error("");
        if (!parser_->headDone) return error("Empty reply from server", &ErrCutOff);
        error_code ec;
        parser_->put_eof(ec);
        if (ec) return error("transfer closed with outstanding read data remaining", &ErrCutOff);
        return Ok();
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto ok = wait(fd_, POLLIN, deadline_); !ok) return ok;
        continue;
      }
      if (ctx_.Done()) return error("");
      return error(fmt::format("Recv failure: {}", std::strerror(errno)), &ErrCutOff);
    }
  }

  // Feeds the parser what the read buffer holds, as far as it takes it.
  Result<void> parse() {
    while (rpos_ < rbuf_.size() && !parser_->is_done()) {
      error_code ec;
      size_t used = parser_->put(boost::asio::const_buffer(rbuf_.data() + rpos_, rbuf_.size() - rpos_), ec);
      rpos_ += used;
      if (ec == bhttp::error::need_buffer) return Ok();
      if (ec == bhttp::error::need_more) return Ok();
      if (ec) return error(fmt::format("malformed answer: {}", ec.message()));
      if (used == 0) return Ok();
    }
    return Ok();
  }

  void resetParser() {
    parser_.emplace();
    parser_->header_limit(kHeadLimit);
    // A maximum rather than none: Beast 1.74 takes an empty limit as exceeded.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    if (req_.method == "HEAD") parser_->skip(true);
  }

  Result<void> readHead() {
    for (;;) {
      parser_->out = nullptr;
      parser_->room = 0;
      if (auto ok = parse(); !ok) return ok;
      if (parser_->is_header_done()) {
        // An interim answer (100 Continue and the like) is followed by the real one.
        if (parser_->status >= 100 && parser_->status < 200 && parser_->status != 101) {
          resetParser();
          continue;
        }
        return Ok();
      }
      // The first wait for the answer: nothing can be there yet.
      if (rpos_ == rbuf_.size()) {
        if (auto ok = wait(fd_, POLLIN, deadline_); !ok) return ok;
      }
      if (auto ok = fill(); !ok) return ok;
    }
  }

  std::shared_ptr<WirePool> pool_;
  Context ctx_;
  ClientRequest req_;
  URL url_;
  std::string key_;
  Duration timeout_, connectTimeout_;
  Steady::time_point deadline_ = Steady::time_point::max();
  bool deadlineFromContext_ = false;
  bool timedOut_ = false;
  bool noReuse_ = false;
  std::shared_ptr<Interrupt> interrupt_ = std::make_shared<Interrupt>();
  DoneCallback onDone_;
  int fd_ = -1;
  std::optional<Parser> parser_;
  std::string rbuf_;
  size_t rpos_ = 0;
  size_t received_ = 0;
  std::optional<base::Error> bodyError_;
  std::optional<base::Error> failed_;
};

}  // namespace

std::string OpName(const std::string& method) {
  std::string op = method;
  for (size_t i = 1; i < op.size(); i++) op[i] = char(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

WirePool::WirePool(int maxIdlePerHost, Duration idleLife)
    : max_(size_t(std::max(0, maxIdlePerHost))),
      life_(idleLife.nanoseconds() > 0 ? idleLife.chrono() : std::chrono::steady_clock::duration(kDefaultIdleLife)) {}

WirePool::~WirePool() { closeIdle(); }

int WirePool::take(const std::string& key) {
  for (;;) {
    Idle c;
    {
      std::lock_guard lock(mu_);
      auto it = idle_.find(key);
      if (it == idle_.end() || it->second.empty()) return -1;
      c = it->second.back();
      it->second.pop_back();
    }
    // A connection the server closed (or wrote to unasked) while it was idle is no use.
    // Probed outside the lock, which every request to every host takes.
    char probe;
    ssize_t n = ::recv(c.fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    const bool open = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (open && std::chrono::steady_clock::now() - c.since <= life_) return c.fd;
    ::close(c.fd);
  }
}

void WirePool::put(const std::string& key, int fd) {
  {
    std::lock_guard lock(mu_);
    auto& list = idle_[key];
    if (list.size() < max_) {
      list.push_back(Idle{fd, std::chrono::steady_clock::now()});
      return;
    }
  }
  ::close(fd);
}

void WirePool::closeIdle() {
  std::unordered_map<std::string, std::vector<Idle>> drop;
  {
    std::lock_guard lock(mu_);
    drop.swap(idle_);
  }
  for (auto& [key, list] : drop) {
    for (const Idle& c : list) ::close(c.fd);
  }
}

Result<ClientResponse> WireSend(const std::shared_ptr<WirePool>& pool, const ClientOptions& opts, const Context& ctx,
                                ClientRequest req, const URL& url) {
  auto answer = std::make_unique<WireAnswer>(pool, opts, ctx, std::move(req), url);
  if (auto ok = answer->start(); !ok) return ok.error();
  return ClientResponse(std::move(answer));
}

}  // namespace base::http::internal

#include "base/http/server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <thread>

#include "base/http/listener.h"
#include "base/log.h"
#include "base/sanitizer.h"
#include "base/http/server_head.h"
#include "base/http/server_internal.h"
#include "base/http/server_tls.h"
#include "base/http/tls_native.h"

namespace base::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// Concrete executor types rather than asio's type-erased ones: every completion would
// otherwise pay for erasing and copying the strand.
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Strand>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Strand>;

namespace internal {

ServerState::ServerState(Handler h, ServerOptions o, size_t runners)
    : handler(std::move(h)), opts(std::move(o)), counts(new Counts[runners]), slots(runners) {
  auto [ctx, cancel] = WithCancel(Background());
  base = ctx;
  cancelBase = cancel;
}

int64_t ServerState::running() const {
  int64_t n = 0;
  for (size_t i = 0; i < slots; i++) n += counts[i].running.load();
  return n;
}

int64_t ServerState::openExchanges() const {
  int64_t n = 0;
  for (size_t i = 0; i < slots; i++) n += counts[i].open.load();
  return n;
}

void ServerState::exchangeClosed(size_t slot) {
  counts[slot].open--;
  countChanged();
}

void ServerState::countChanged() {
  // Only a shutdown waits on the counts; the flag is set before it waits.
  if (!shuttingDown) return;
  std::lock_guard lock(mu);
  changed.notify_all();
}

bool ServerState::takeBodyPlace(const std::string& peer) {
  std::lock_guard lock(bodyMu);
  if (opts.maxBodyWaits > 0 && bodyWaits >= opts.maxBodyWaits) return false;
  int& mine = bodyWaitsByPeer[peer];
  if (opts.maxBodyWaitsPerPeer > 0 && mine >= opts.maxBodyWaitsPerPeer) {
    if (mine == 0) bodyWaitsByPeer.erase(peer);
    return false;
  }
  mine++;
  bodyWaits++;
  return true;
}

void ServerState::leaveBodyPlace(const std::string& peer) {
  std::lock_guard lock(bodyMu);
  bodyWaits--;
  auto it = bodyWaitsByPeer.find(peer);
  if (it != bodyWaitsByPeer.end() && --it->second <= 0) bodyWaitsByPeer.erase(it);
}

int64_t EnterBlocking();
void LeaveBlocking(int64_t);

bool ServerState::dispatch(std::shared_ptr<Exchange> ex, Handler h) {
  std::atomic<int64_t>& running = counts[ex->runner()->slot].running;
  running++;
  if (!accepting) {
    running--;
    countChanged();
    return false;
  }
  ex->activationStarted();
  // The exchange holds itself and its handler until the run starts, so the task is two
  // pointers, which std::function keeps without an allocation. One run is queued at a
  // time (activationStarted marks it running until it ends), and shutdown waits for the
  // running count, so every queued run starts and lets go.
  Exchange* queued = ex.get();
  queued->queuedHandler = std::move(h);
  queued->queuedSelf = std::move(ex);
  queued->runner()->Run([this, queued] {
    std::shared_ptr<Exchange> ex = std::move(queued->queuedSelf);
    Handler h = std::move(queued->queuedHandler);
    std::atomic<int64_t>& running = counts[ex->runner()->slot].running;
    bool threw = false;
    try {
      if (h) {
        h(*ex, ex->request());
      } else {
        handler(*ex, ex->request());
      }
    } catch (...) {
      threw = true;
    }
    h = nullptr;
    ex->activationEnded(threw);
    ex.reset();
    running--;
    countChanged();
  });
  return true;
}

namespace {

// A body the handler left is read away, to keep the connection, up to this much.
constexpr size_t kBodyDrainLimit = 256 * 1024;
// Bodies up to this length are read whole before their handler runs.
constexpr uint64_t kPrereadLimit = 64 * 1024;
// After the last answer on a connection the server shuts its sending side and reads
// away what the peer still sends, so that closing does not reset the connection (a reset
// can destroy the answer before the peer has read it). Bounded in time and bytes: short
// when the request was read whole (only a pipelined request may follow), longer when a
// caller may still be sending a body nobody reads.
constexpr auto kCloseLinger = std::chrono::milliseconds(500);
constexpr auto kBodyLinger = std::chrono::seconds(5);
constexpr size_t kLingerBytes = 4 << 20;
// After a refused head: what follows it is of no use, and the caller may be sending a
// great deal of it on many connections at once.
constexpr auto kRefusedLinger = std::chrono::seconds(1);
constexpr size_t kRefusedLingerBytes = 1 << 20;

// Reads for the parser take what the socket has, up to this much at a time.
constexpr size_t kReadSize = 64 * 1024;
// What each connection may hold of a head before it draws on the server's budget for
// heads (ServerOptions::headBudget).
constexpr size_t kHeadAllowance = 16 * 1024;
// The least room a read of a head is given; the buffer grows when it has less.
constexpr size_t kHeadRead = 512;

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// The address of "host:port" or "[v6]:port" without the port; other texts as they are.
std::string peerOf(std::string_view remote) {
  const size_t colon = remote.rfind(':');
  if (colon != std::string_view::npos && remote.find_first_not_of("0123456789", colon + 1) == std::string_view::npos &&
      (remote.find(':') == colon || remote.starts_with('['))) {
    remote = remote.substr(0, colon);
  }
  if (remote.size() >= 2 && remote.front() == '[' && remote.back() == ']') remote = remote.substr(1, remote.size() - 2);
  return std::string(remote);
}

template <bool TLS>
class Conn : public ConnBase, public std::enable_shared_from_this<Conn<TLS>> {
 public:
  using Stream = std::conditional_t<TLS, TLSStream<Socket>, Socket>;

  Conn(std::shared_ptr<ServerState> srv, Socket sock, ssl::context* tls, TaskRunner* runner)
      : srv_(std::move(srv)), runner_(runner), stream_(makeStream(std::move(sock), tls)), timer_(stream_.get_executor()) {
    const auto& o = srv_->opts;
    tick_ = std::max(std::min({o.headerTimeout, o.idleTimeout, o.ioTimeout}).chrono(), std::chrono::nanoseconds(kMinTick));
  }

  ~Conn() override {
    releaseHead();
    leaveBodyPlace();
    std::lock_guard lock(srv_->mu);
    srv_->conns.erase(this);
    if (started_ && !closed_) {
      srv_->openConns--;
      srv_->changed.notify_all();
    }
  }

  // `remote` names the peer when the socket's own address does not (a handed-over
  // connection).
  void start(std::string remote = "") {
    {
      std::lock_guard lock(srv_->mu);
      srv_->conns.emplace(this, this->weak_from_this());
      srv_->openConns++;
      started_ = true;
    }
    if (srv_->shuttingDown) closing_ = true;
    error_code ec;
    const bool handed = !remote.empty();
    auto ep = lowest().remote_endpoint(ec);
    remote_ = handed ? std::move(remote) : ec ? "" : endpointText(ep);
    peer_ = peerOf(remote_);
    if (!handed) {
      auto own = lowest().local_endpoint(ec);
      if (!ec) local_ = endpointText(own);
    }
    lowest().set_option(tcp::no_delay(true), ec);
    // Answers are written without waiting when the socket takes them (sendNow), and OpenSSL
    // sends on the socket itself; the asynchronous operations do not depend on this mode.
    lowest().non_blocking(true, ec);
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this()] { self->handshake(); });
  }

  void readBody(char* buf, size_t n, std::function<void(Result<size_t>)> done) override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this(), buf, n, done = std::move(done)]() mutable {
      self->readBodyNow(buf, n, std::move(done));
    });
  }

  // Dispatched, not posted: from a handler on one of this context's threads, with the
  // strand idle, the answer goes out at once instead of waiting for another turn.
  void send(std::string bytes, bool final, bool keepAlive, std::function<void(Result<void>)> done) override {
    answerStarted_ = true;
    asio::dispatch(stream_.get_executor(), [self = this->shared_from_this(), bytes = std::move(bytes), final, keepAlive,
                                        done = std::move(done)]() mutable {
      if (self->serverAnswered_) return done(base::Error("http: the request was answered for its handler"));
      if (bytes.empty() && !self->closed_) {
        // All of it went out from the handler's thread (sendDirect): nothing to hold.
        done(Ok());
        if (final) self->responseFinished(keepAlive);
        return;
      }
      self->sendNow(std::make_shared<std::string>(std::move(bytes)), 0, final, keepAlive, std::move(done));
    });
  }

  // Answers are written by one side at a time: the handler's writes wait for the strand's
  // (sendNow) and the strand writes nothing else while a handler answers; the lock keeps
  // the descriptor from being closed, and so perhaps reused, under a write.
  size_t sendDirect(std::string_view bytes) override {
    if constexpr (TLS) {
      return (void)bytes, 0;
    } else {
      std::lock_guard lock(fdMu_);
      if (fdClosed_ || serverAnswered_) return 0;
      answerStarted_ = true;
      const int fd = lowest().native_handle();
      size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
          done += size_t(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          break;  // full, or failed: the strand's write waits or reports it
        }
      }
      return done;
    }
  }

  bool unsentContinue() override { return unsentContinue_.load(); }
  bool largeBodyLeft() override { return bodyLeft_.load() > int64_t(kBodyDrainLimit); }
  // The server's flag counts too: an answer that starts while Shutdown is still posting the
  // connections' own flags must already announce the close.
  bool closing() override { return closing_.load() || srv_->shuttingDown.load(); }

  void closeIdle() override {
    closing_ = true;
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      self->closing_ = true;
      // A connection reading away a body ends by itself, within its bounds.
      if (!self->inRequest_ && !self->draining_ && !self->lingering_) self->close();
    });
  }

  std::shared_ptr<Exchange> current() override { return ex_.lock(); }

  void forceClose() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->close(); });
  }

 private:
  static Stream makeStream(Socket sock, ssl::context* tls) {
    if constexpr (TLS) {
      return Stream(std::move(sock), tls->native_handle());
    } else {
      (void)tls;
      return sock;
    }
  }

  Socket& lowest() {
    if constexpr (TLS) {
      return stream_.next_layer();
    } else {
      return stream_;
    }
  }

  // Deadlines: the connection closes when an armed one passes. Arming and disarming only
  // set a time; one timer per connection wakes at least every `tick_` while a deadline is
  // armed and checks them, so a request costs no timer operations of its own. A deadline
  // shorter than the timer's next wake (the close's linger) moves the wake earlier.
  using Clock = std::chrono::steady_clock;
  static constexpr auto kMinTick = std::chrono::milliseconds(1);
  static constexpr Clock::time_point kUnarmed{};

  void arm(Clock::time_point& due, Duration d) {
    due = Clock::now() + d.chrono();
    if (!timerWaiting_) return waitTimer();
    if (due < timerAt_) {
      timerAt_ = due;
      timer_.expires_at(due);  // the pending wait ends early and waits again from there
    }
  }
  void disarm(Clock::time_point& due) { due = kUnarmed; }

  void waitTimer() {
    Clock::time_point next = Clock::time_point::max();
    if (readDue_ != kUnarmed) next = readDue_;
    if (writeDue_ != kUnarmed) next = std::min(next, writeDue_);
    if (next == Clock::time_point::max()) {
      timerWaiting_ = false;
      return;
    }
    timerWaiting_ = true;
    timerAt_ = std::min(next, Clock::now() + tick_);
    timer_.expires_at(timerAt_);
    timer_.async_wait([self = this->shared_from_this()](error_code) { self->onTimer(); });
  }

  void onTimer() {
    timerWaiting_ = false;
    if (closed_) return;
    auto now = Clock::now();
    if (readDue_ != kUnarmed && readDue_ <= now) return bodyWaiting_ ? bodyTimeout() : close();
    if (writeDue_ != kUnarmed && writeDue_ <= now) {
      // The write's completion can wait on the strand behind this timer, its bytes already
      // taken, while they fill the socket's buffer again: the buffer alone cannot tell a
      // stalled peer from a busy machine. A peer that acknowledged bytes since the last
      // look is reading, so the write is moving; so is one whose socket takes bytes.
      const auto acked = internal::BytesAcked(lowest().native_handle());
      const bool peerRead = acked && *acked != ackedSeen_;
      if (acked) ackedSeen_ = *acked;
      if (!peerRead && !writable()) return close();
      writeDue_ = now + srv_->opts.ioTimeout.chrono();
    }
    waitTimer();
  }

  void noteAcked() {
    if (auto acked = internal::BytesAcked(lowest().native_handle())) ackedSeen_ = *acked;
  }

  bool writable() {
    pollfd p{lowest().native_handle(), POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 && (p.revents & POLLOUT);
  }

  void handshake() {
    if constexpr (TLS) {
      internal::SetPeerInfo(stream_.native_handle(), &peerInfo_);
      arm(readDue_, srv_->opts.headerTimeout);
      stream_.async_handshake([self = this->shared_from_this()](error_code ec) {
        self->disarm(self->readDue_);
        if (ec) return self->close();
        TLSState state = internal::StateOf(self->stream_.native_handle());
        state.peerCertificates = std::move(self->peerInfo_.chain);
        self->tlsState_ = std::move(state);
        self->readHeader();
      });
    } else {
      readHeader();
    }
  }

  void readHeader() {
    if (closed_) return;
    if (closing_) return close();
    parser_.emplace(srv_->opts.maxHeaderBytes);
    arm(readDue_, srv_->opts.headerTimeout);
    readHead();
  }

  // The head is usually here already (read ahead while the last answer went out, or
  // pipelined): parsed at once rather than through another completion.
  void readHead() {
    if (buf_.size() > 0) {
      error_code ec;
      put(ec);
      if (ec != bhttp::error::need_more) return onHeader(ec);
    }
    if (!headRoom()) {
      // 503 rather than 431: the head may be within its own limit; the server holds too
      // many large ones at once, and the caller may try again later.
      disarm(readDue_);
      return refuseHead(503, "Service Unavailable: too many large request heads at once");
    }
    readMore([self = this->shared_from_this()](error_code ec) {
      if (ec == asio::error::eof) ec = self->parser_->got_some() ? bhttp::error::partial_message : bhttp::error::end_of_stream;
      if (ec) return self->onHeader(ec);
      self->readHead();
    });
  }

  // Makes room in the buffer for the next read of a head. It grows by doubling, to no more
  // than the parser takes of a head and one read, and what it is to hold past the
  // allowance is charged to the server's budget before it grows; false, the buffer as it
  // was, when the budget has no room for it.
  bool headRoom() {
    const size_t len = buf_.size(), cap = buf_.capacity();
    if (cap - len >= kHeadRead) return true;
    const size_t most = std::min<size_t>(srv_->opts.maxHeaderBytes, UINT32_MAX) + kHeadRead;
    const size_t want = std::max(std::min(std::max(2 * cap, len + kHeadRead), most), len + kHeadRead);
    if (!chargeHead(want)) return false;
    // reserve grows to at least twice what the buffer holds, unless its limit says less.
    const size_t limit = buf_.max_size();
    buf_.max_size(want);
    buf_.reserve(want);
    buf_.max_size(limit);
    return true;
  }

  // Counts a buffer of `capacity` bytes, past the allowance, against the server's budget;
  // false (and nothing more counted) when the budget has no room for it.
  bool chargeHead(size_t capacity) {
    const size_t held = capacity > kHeadAllowance ? capacity - kHeadAllowance : 0;
    if (held <= headCharged_) return true;
    const size_t more = held - headCharged_;
    if (srv_->headBytes.fetch_add(more) + more > srv_->opts.headBudget) {
      srv_->headBytes -= more;
      return false;
    }
    headCharged_ = held;
    return true;
  }

  void releaseHead() {
    if (headCharged_ == 0) return;
    srv_->headBytes -= headCharged_;
    headCharged_ = 0;
  }

  // Parses what the buffer holds. Reading and parsing are done here rather than by Beast's
  // composed reads so that whatever the parser throws stays with this connection.
  void put(error_code& ec) { ParseSome(*parser_, buf_, ec); }

  // Reads what the socket has into the buffer, into at least `room` bytes of it: a read
  // takes no more than the buffer's free room, which after a head is a few hundred bytes.
  template <typename F>
  void readMore(F then, size_t room = 0) {
    stream_.async_read_some(buf_.prepare(std::max(beast::read_size(buf_, kReadSize), std::min(room, kReadSize))),
                            [self = this->shared_from_this(), then = std::move(then)](error_code ec, size_t n) mutable {
                              self->buf_.commit(n);
                              then(ec);
                            });
  }

  // Refuses a head. Nothing more of it is read, so its buffer and parser are let go at
  // once rather than with the connection, and the close lingers only briefly.
  void refuseHead(int status, std::string_view text) {
    buf_.clear();
    buf_.shrink_to_fit();
    parser_.reset();
    releaseHead();
    headRefused_ = true;
    answerAndClose(status, text);
  }

  // The head is done with once its request is: its parsed fields go, and with them the
  // budget they held.
  void dropHead() {
    parser_.reset();
    releaseHead();
  }

  void onHeader(error_code ec) {
    disarm(readDue_);
    if (closed_) return;
    HeadOutcome head = HeadOf(*parser_, ec);
    if (head.close) return close();
    if (head.status != 0) return refuseHead(head.status, head.text);
    // A large head's room is not kept for the rest of the connection; its parsed fields
    // stay charged to the budget until the request is done (dropHead).
    if (buf_.capacity() > kHeadAllowance) buf_.shrink_to_fit();
    ExchangeInit& in = head.init;
    in.parts.remoteAddr = remote_;
    in.parts.localAddr = local_;
    in.parts.tls = tlsState_;
    in.keepAlive = in.keepAlive && !closing_;

    bodyDone_ = parser_->is_done();
    noteBodyLeft();
    unsentContinue_ = !bodyDone_ && beast::iequals(parser_->expect(), "100-continue");
    responseDone_ = false;
    peek_ = Peek::None;
    drained_ = 0;
    bodyGot_ = 0;
    bodyWaited_ = {};
    bodyStalled_ = false;
    answerStarted_ = false;

    auto ex = std::make_shared<Exchange>(srv_, this->shared_from_this(), runner_);
    if (auto ok = ex->init(std::move(in)); !ok) return refuseHead(400, "Bad Request");
    ex_ = ex;
    inRequest_ = true;
    if (bodyDone_) {
      bodyFinished();
      ex->setBody("");
      srv_->dispatch(std::move(ex), nullptr);
      return;
    }
    // A small body is read before the handler runs, here on the strand and mostly from
    // what came with the head: the handler then reads it without a hand-over per read.
    // Not when the caller waits for 100-continue, which only the handler's first read
    // sends, nor when its length is unknown or large (the handler may stream or refuse it).
    auto length = parser_->content_length();
    if (!unsentContinue_ && length && *length <= kPrereadLimit) {
      return preread(std::move(ex), std::make_shared<std::string>(size_t(*length), '\0'), 0);
    }
    // Nothing of the body came with the head: the handler's first read will wait, so the
    // place is taken before a thread is spent on it.
    if (buf_.size() == 0 && !takeBodyPlace()) return refuseBody(nullptr);
    srv_->dispatch(std::move(ex), nullptr);
  }

  void preread(std::shared_ptr<Exchange> ex, std::shared_ptr<std::string> body, size_t got) {
    char* at = body->data() + got;
    size_t left = body->size() - got;
    readBodyNow(at, left, [self = this->shared_from_this(), ex = std::move(ex), body, got](Result<size_t> r) mutable {
      if (!r) return;  // the connection is closed; the exchange goes with it
      got += *r;
      if (*r != 0 && got < body->size()) return self->preread(std::move(ex), std::move(body), got);
      body->resize(got);
      ex->setBody(std::move(*body));
      self->srv_->dispatch(std::move(ex), nullptr);
    });
  }

  void readBodyNow(char* out, size_t n, std::function<void(Result<size_t>)> done) {
    if (bodyDone_) return done(size_t(0));
    if (closed_) return done(base::Error("http: connection closed"));
    if (!unsentContinue_ && buf_.size() > 0) {
      // Body bytes already read with the head: parsed at once, without a completion.
      auto& body = parser_->get().body();
      body.data = out;
      body.size = n;
      body.more = true;
      size_t counted = 0;
      for (;;) {
        const size_t before = buf_.size();
        error_code ec;
        put(ec);
        const size_t got = n - body.size;
        bodyGot_ += got - counted;
        counted = got;
        if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) {
          close();
          return done(base::Error("http: reading request body: " + ec.message()));
        }
        if (parser_->is_done()) bodyFinished();
        noteBodyLeft();
        if (bodyDone_) return done(got);
        if (got > 0) {
          // A fast body costs a hand-over per handler buffer rather than per socket read:
          // what has already arrived fills the rest of it first.
          if (body.size > 0 && readArrived()) continue;
          return done(got);
        }
        // Only framing so far (a chunk's size line): parse on while that made progress.
        if (buf_.size() == 0 || buf_.size() == before) break;
      }
    }
    // The body has to wait for its caller from here on (or, unasked, would never come).
    if (!takeBodyPlace()) return refuseBody(std::move(done));
    if (unsentContinue_) {
      unsentContinue_ = false;
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      arm(writeDue_, srv_->opts.ioTimeout);
      asio::async_write(stream_, asio::buffer(kContinue),
                        [self = this->shared_from_this(), out, n, done = std::move(done)](error_code ec, size_t) mutable {
                          self->disarm(self->writeDue_);
                          if (ec) {
                            self->close();
                            return done(base::Error("http: " + ec.message()));
                          }
                          self->readBodyNow(out, n, std::move(done));
                        });
      return;
    }
    waitForBody();
    readMore([self = this->shared_from_this(), out, n, done = std::move(done)](error_code ec) mutable {
      self->bodyWaitEnded();
      if (self->bodyTimedOut_) {
        return self->answerForHandler(408, "Request Timeout", std::move(done), "http: request body timed out");
      }
      if (ec) {
        self->close();
        return done(base::Error("http: reading request body: " + ec.message()));
      }
      self->readBodyNow(out, n, std::move(done));  // parses what came
    },
             // The room grows with what the body has brought, so a trickled body keeps a
             // small one and a large upload is not handed over a few hundred bytes at a time.
             size_t(std::min<uint64_t>(bodyGot_, kReadSize)));
  }

  // Reads what a plain socket already holds into the buffer, without waiting; false when
  // nothing came. An error is left for the next read that waits, which meets it again.
  bool readArrived() {
    if constexpr (TLS) {
      return false;
    } else {
      error_code ec;
      const size_t k = lowest().read_some(buf_.prepare(std::max(beast::read_size(buf_, kReadSize), size_t(std::min<uint64_t>(bodyGot_, kReadSize)))), ec);
      if (ec) return false;
      buf_.commit(k);
      return k > 0;
    }
  }

  // A body read that waits for the caller has the per-read time-out and what is left of
  // the body's own: `bodyTimeout`, a second more for each `minBodyRate` bytes that came,
  // less the time already spent waiting for it; once the body has stalled, no more than
  // `bodyStallTimeout` from the stall on, counted the same way.
  void waitForBody() {
    const auto& o = srv_->opts;
    // In nanoseconds as doubles: a body of many GB earns more than 64 bits hold.
    const auto earned = [&](uint64_t bytes) {
      return o.minBodyRate > 0 ? double(bytes) / double(o.minBodyRate) * 1e9 : 0.0;
    };
    const double stall = double(o.bodyStallTimeout.chrono().count());
    double most = double(o.ioTimeout.chrono().count());
    double left = double(o.bodyTimeout.chrono().count()) - double(bodyWaited_.count()) + earned(bodyGot_);
    if (stall > 0) {
      most = std::min(most, stall);
      if (bodyStalled_) {
        left = std::min(left, stall - double((bodyWaited_ - stallWaited_).count()) + earned(bodyGot_ - stallGot_));
      }
    }
    left = std::clamp(left, 0.0, most);
    arm(readDue_, Duration::From(std::chrono::nanoseconds(int64_t(left))));
    bodyWaitStart_ = Clock::now();
    bodyWaiting_ = true;
  }

  // A trickle holds the handler's thread for as long as its reads keep waiting: a read
  // that waited a tenth of bodyStallTimeout marks the body as stalled, counting from
  // before that wait.
  void bodyWaitEnded() {
    disarm(readDue_);
    bodyWaiting_ = false;
    const auto waited = Clock::now() - bodyWaitStart_;
    const auto stall = srv_->opts.bodyStallTimeout.chrono();
    if (!bodyStalled_ && stall.count() > 0 && waited >= stall / 10) {
      bodyStalled_ = true;
      stallWaited_ = bodyWaited_;
      stallGot_ = bodyGot_;
    }
    bodyWaited_ += waited;
  }

  // The body's time ran out while its read waited (onTimer): the read is cancelled, and
  // its completion answers.
  void bodyTimeout() {
    disarm(readDue_);
    bodyTimedOut_ = true;
    error_code ec;
    lowest().cancel(ec);
  }

  // The server answers for the handler when a body read cannot go on (its time ran out,
  // or it found no place): `status` when nothing of the answer is out yet; the handler
  // waiting on this read gets `why`, and what it writes afterwards is dropped. Once an
  // answer has started, or is complete (a body read away after it), the connection just
  // closes.
  void answerForHandler(int status, std::string_view text, std::function<void(Result<size_t>)> done,
                        std::string_view why) {
    if (auto ex = ex_.lock()) ex->cancelContext();
    bool started;
    {
      std::lock_guard lock(fdMu_);  // against a sendDirect from the handler's thread
      serverAnswered_ = true;
      started = answerStarted_ || responseDone_;
    }
    if (started) {
      close();
    } else {
      answerAndClose(status, text);
    }
    if (done) done(base::Error(std::string(why)));
  }

  void refuseBody(std::function<void(Result<size_t>)> done) {
    answerForHandler(503, "Service Unavailable: too many request bodies waiting at once", std::move(done),
                     "http: too many request bodies waiting at once");
  }

  // A body that has to wait for its caller holds a place while a handler may wait for it
  // (ServerOptions::maxBodyWaits): until it is all in, the handler's answer is out (the
  // server reads the rest away without a thread), or the connection closes.
  bool takeBodyPlace() {
    if (!bodyPlace_) bodyPlace_ = srv_->takeBodyPlace(peer_);
    return bodyPlace_;
  }

  void leaveBodyPlace() {
    if (!bodyPlace_) return;
    bodyPlace_ = false;
    srv_->leaveBodyPlace(peer_);
  }

  // For largeBodyLeft, which handlers' threads ask: the known unread length, -1 unknown.
  void noteBodyLeft() {
    int64_t left = 0;
    if (!bodyDone_) {
      auto known = parser_->content_length_remaining();
      left = known ? int64_t(*known) : -1;
    }
    bodyLeft_ = left;
  }

  void bodyFinished() {
    bodyDone_ = true;
    unsentContinue_ = false;
    leaveBodyPlace();
    if (buf_.capacity() >= kReadSize && buf_.size() == 0) buf_.shrink_to_fit();  // an idle connection keeps little
    if (buf_.size() > 0) {
      peek_ = Peek::Data;  // the next request is already here
    } else {
      peek();
    }
  }

  // Reads ahead once the body is in: an error means the caller went away (its context
  // ends), bytes are the start of the next request.
  void peek() {
    peek_ = Peek::Waiting;
    stream_.async_read_some(buf_.prepare(4096), [self = this->shared_from_this()](error_code ec, size_t n) {
      // The close began while this read waited, and cancelled it to take the socket over.
      if (self->lingering_) return self->shutdownWrite();
      self->disarm(self->readDue_);
      if (ec) {
        self->peek_ = Peek::Failed;
        if (auto ex = self->ex_.lock()) ex->cancelContext();
        if (self->responseDone_) self->close();
        return;
      }
      self->buf_.commit(n);
      self->peek_ = Peek::Data;
      if (self->responseDone_) self->readHeader();
    });
  }

  void sendNow(std::shared_ptr<std::string> bytes, size_t offset, bool final, bool keepAlive,
               std::function<void(Result<void>)> done) {
    if (closed_) return done(base::Error("http: connection closed"));
    // Most answers fit the socket's buffer: written now, without a completion. A loop: a
    // TLS write takes a record at a time.
    for (;;) {
      if (offset >= bytes->size()) {
        done(Ok());
        if (final) responseFinished(keepAlive);
        return;
      }
      error_code ec;
      size_t n = stream_.write_some(asio::buffer(bytes->data() + offset, bytes->size() - offset), ec);
      if (!ec) {
        offset += n;
        continue;
      }
      if (ec != asio::error::would_block && ec != asio::error::try_again) {
        close();
        return done(base::Error("http: writing answer: " + ec.message()));
      }
      break;
    }
    // The socket is full, so this write may well meet its deadline: the count it will be
    // judged against is taken now.
    noteAcked();
    arm(writeDue_, srv_->opts.ioTimeout);
    stream_.async_write_some(asio::buffer(bytes->data() + offset, bytes->size() - offset),
                             [self = this->shared_from_this(), bytes, offset, final, keepAlive,
                              done = std::move(done)](error_code ec, size_t n) mutable {
                               self->disarm(self->writeDue_);
                               if (ec) {
                                 self->close();
                                 return done(base::Error("http: writing answer: " + ec.message()));
                               }
                               self->sendNow(std::move(bytes), offset + n, final, keepAlive, std::move(done));
                             });
  }

  void responseFinished(bool keepAlive) {
    responseDone_ = true;
    inRequest_ = false;
    ex_.reset();
    if (!keepAlive || closing_) return gracefulClose();
    if (!bodyDone_) return drain();
    nextRequest();
  }

  void nextRequest() {
    dropHead();
    if (closing_) return gracefulClose();
    switch (peek_) {
      case Peek::Data: return readHeader();
      case Peek::Failed: return close();
      case Peek::Waiting: return arm(readDue_, srv_->opts.idleTimeout);
      case Peek::None:
        peek();
        arm(readDue_, srv_->opts.idleTimeout);
        return;
    }
  }

  // Reads away a body the handler left, so the connection can serve the next request.
  void drain() {
    draining_ = true;
    leaveBodyPlace();
    if (unsentContinue_) return gracefulClose();
    while (buf_.size() > 0) {
      auto& body = parser_->get().body();
      body.data = scratch_;
      body.size = sizeof scratch_;
      body.more = true;
      const size_t before = buf_.size();
      error_code ec;
      put(ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec && ec != bhttp::error::need_more) return close();
      drained_ += sizeof scratch_ - body.size;
      bodyGot_ += sizeof scratch_ - body.size;
      if (parser_->is_done()) {
        draining_ = false;
        bodyDone_ = true;
        bodyLeft_ = 0;
        peek_ = buf_.size() > 0 ? Peek::Data : Peek::None;
        return nextRequest();
      }
      if (drained_ > kBodyDrainLimit) return gracefulClose();
      if (buf_.size() == before) break;  // the rest is still to come
    }
    waitForBody();
    readMore([self = this->shared_from_this()](error_code ec) {
      self->bodyWaitEnded();
      if (ec || self->bodyTimedOut_) return self->close();
      self->drain();
    });
  }

  void answerAndClose(int status, std::string_view text) {
    closing_ = true;
    bodyDone_ = false;  // what follows the bad head is unknown: linger as for a body
    std::string body = std::string(text) + "\n";
    auto bytes = std::make_shared<std::string>(fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
        status, StatusText(status), body.size(), body));
    sendNow(bytes, 0, true, false, [](Result<void>) {});
  }

  // Ends the connection after its last answer without resetting it: the sending side is
  // shut (after TLS's close_notify), then what the peer still sends is read and dropped
  // until it closes or the linger's bounds pass.
  void gracefulClose() {
    if (closed_ || lingering_) return;
    lingering_ = true;
    draining_ = false;
    leaveBodyPlace();
    if (bodyDone_) dropHead();  // else a handler may still read what came of its body
    lingerLeft_ = headRefused_ ? kRefusedLingerBytes : kLingerBytes;
    const std::chrono::nanoseconds linger = headRefused_ ? kRefusedLinger : bodyDone_ ? kCloseLinger : kBodyLinger;
    arm(readDue_, Duration::From(linger));
    if (peek_ == Peek::Failed) return close();  // the peer is gone
    if (peek_ == Peek::Waiting) {
      // The read ahead holds the socket; its handler goes on once cancelled.
      error_code ec;
      lowest().cancel(ec);
      return;
    }
    shutdownWrite();
  }

  void shutdownWrite() {
    if (closed_) return;
    if constexpr (TLS) {
      // Sends close_notify without waiting for the peer's: OpenSSL would otherwise read
      // (and drop) records for as long as the peer sends, past the linger's byte bound.
      SSL* ssl = stream_.native_handle();
      SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
      stream_.async_shutdown([self = this->shared_from_this()](error_code ec) {
        if (ec) return self->close();
        self->shutdownSend();
      });
    } else {
      shutdownSend();
    }
  }

  void shutdownSend() {
    if (closed_) return;
    error_code ec;
    lowest().shutdown(tcp::socket::shutdown_send, ec);
    lingerRead();
  }

  void lingerRead() {
    lowest().async_read_some(asio::buffer(scratch_), [self = this->shared_from_this()](error_code ec, size_t n) {
      if (ec || n >= self->lingerLeft_) return self->close();
      self->lingerLeft_ -= n;
      self->lingerRead();
    });
  }

  void close() {
    releaseHead();
    leaveBodyPlace();
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    error_code ec;
    {
      std::lock_guard lock(fdMu_);
      fdClosed_ = true;
      lowest().shutdown(tcp::socket::shutdown_both, ec);
      lowest().close(ec);
    }
    if (auto ex = ex_.lock()) ex->cancelContext();
    std::lock_guard lock(srv_->mu);
    srv_->openConns--;
    srv_->changed.notify_all();
  }

  enum class Peek { None, Waiting, Data, Failed };

  std::shared_ptr<ServerState> srv_;
  TaskRunner* runner_;
  Stream stream_;
  Timer timer_;
  Clock::time_point readDue_ = kUnarmed, writeDue_ = kUnarmed;
  // The peer's acknowledged bytes at the last look: a write check, or a write that found
  // the socket full. Not read for every answer, which the kernel's count would cost.
  uint64_t ackedSeen_ = 0;
  Clock::time_point timerAt_{};
  Clock::duration tick_{};
  bool timerWaiting_ = false;
  beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  std::string remote_, local_;
  std::string peer_;  // the peer's address without its port: what its bodies count under
  std::optional<TLSState> tlsState_;
  internal::PeerInfo peerInfo_;
  std::weak_ptr<Exchange> ex_;
  bool bodyDone_ = false;
  std::atomic<bool> unsentContinue_{false};
  bool responseDone_ = true;
  bool inRequest_ = false;
  std::atomic<bool> closing_{false};
  bool closed_ = false;
  bool lingering_ = false;
  bool draining_ = false;
  size_t lingerLeft_ = 0;
  std::atomic<int64_t> bodyLeft_{0};
  bool started_ = false;
  std::mutex fdMu_;  // sendDirect against close
  bool fdClosed_ = false;
  Peek peek_ = Peek::None;
  size_t drained_ = 0;
  size_t headCharged_ = 0;  // of srv_->headBytes
  bool headRefused_ = false;
  bool bodyPlace_ = false;  // of srv_->bodyWaits
  // The body's deadline: what came of it, how long its reads have waited, whether one waits.
  uint64_t bodyGot_ = 0;
  Clock::duration bodyWaited_{};
  Clock::time_point bodyWaitStart_{};
  bool bodyWaiting_ = false;
  bool bodyTimedOut_ = false;
  // Since the body stalled: how long it had waited and what had come before.
  bool bodyStalled_ = false;
  Clock::duration stallWaited_{};
  uint64_t stallGot_ = 0;
  // Whether the handler has sent any of its answer; whether the server answered for it.
  std::atomic<bool> answerStarted_{false};
  std::atomic<bool> serverAnswered_{false};
  char scratch_[16 * 1024];
};

// The threads that run the I/O context. Handlers run on them too, posted outside any
// strand, so a small answer costs no hand-over to another thread. A handler that blocks
// holds its thread, so a monitor counts the threads held by handlers for more than a
// moment (and those waiting on their connection, at once) and adds threads until
// `spare` are free for the sockets, up to `spare + maxHandlers`; threads beyond that
// leave after a spell of idleness.
class IoThreads : public TaskRunner {
 public:
  IoThreads(asio::io_context& ioc, size_t spare, size_t maxHandlers)
      : ioc_(ioc), spare_(spare), max_(spare + maxHandlers), idle_(ioc) {}

  void Start() {
    std::lock_guard lock(mu_);
    while (threads_ < spare_) startLocked();
    monitor_ = std::thread([this] { monitor(); });
    checkIdle(kIdleCheck);
  }

  // Deferred, not posted: from one of this context's threads (a connection's strand
  // handing over a request) the task runs next on that thread instead of waking another;
  // from any other thread it is queued as a post would be.
  void Run(std::function<void()> task) override {
    asio::defer(ioc_, [this, task = std::move(task)]() mutable {
      Slot* slot = t_slot;
      if (slot) slot->since = nowNanos();
      busy_++;
      task();
      task = nullptr;
      busy_--;
      if (slot) slot->since = 0;
    });
  }

  // Called on a handler's thread before it waits for its connection: counts the thread
  // as held at once, so the sockets it waits on always have a thread.
  static int64_t EnterBlocking() {
    if (!t_slot) return 0;
    int64_t was = t_slot->since.exchange(1);
    t_owner->ensureSpare();
    return was;
  }
  static void LeaveBlocking(int64_t was) {
    if (t_slot) t_slot->since = was;
  }

  // After the I/O context has been stopped: waits for every thread to leave.
  void Join() {
    {
      std::unique_lock lock(mu_);
      stopping_ = true;
      tick_.notify_all();
      gone_.wait(lock, [&] { return threads_ == 0; });
    }
    if (monitor_.joinable()) monitor_.join();
  }

 private:
  struct Slot {
    std::atomic<int64_t> since{0};  // when the running handler started; 0: none
  };

  static int64_t nowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  size_t heldLocked() const {
    int64_t limit = nowNanos() - kHeld.count();
    size_t held = 0;
    for (const Slot* s : slots_) {
      int64_t since = s->since.load();
      if (since != 0 && since < limit) held++;
    }
    return held;
  }

  void ensureSpare() {
    std::lock_guard lock(mu_);
    if (threads_ - heldLocked() < spare_ && threads_ < max_) startLocked();
  }

  void monitor() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      tick_.wait_for(lock, busy_ > 0 ? kHeld : std::chrono::nanoseconds(std::chrono::seconds(1)));
      if (stopping_) break;
      if (threads_ - heldLocked() < spare_ && threads_ < max_) startLocked();
    }
  }

  void startLocked() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    if (pthread_create(&t, &attr, &IoThreads::main, this) == 0) threads_++;
    pthread_attr_destroy(&attr);
  }

  static void* main(void* self) {
    static_cast<IoThreads*>(self)->loop();
    return nullptr;
  }

  // Thrown by the idle check out of the run of the thread that made it, which then leaves.
  struct Leave {};

  // Threads beyond the spare ones leave after a spell of idleness: every `after` one of
  // them looks, and one too many leaves, the next looking at once. The threads run the
  // context without a deadline of their own: a run with one returns after each handler,
  // and with it go the thread's cache of handler memory and its queue of deferred tasks.
  void checkIdle(std::chrono::nanoseconds after) {
    idle_.expires_after(after);
    idle_.async_wait([this](error_code ec) {
      if (ec) return;
      bool tooMany;
      {
        std::lock_guard lock(mu_);
        tooMany = threads_ - heldLocked() > spare_;
      }
      checkIdle(tooMany ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(kIdleCheck));
      if (tooMany) throw Leave{};
    });
  }

  void loop() {
    Slot slot;
    t_slot = &slot;
    t_owner = this;
    {
      std::lock_guard lock(mu_);
      slots_.push_back(&slot);
    }
    for (;;) {
      try {
        ioc_.run();
      } catch (const Leave&) {
      } catch (const std::exception& e) {
        // A task that throws loses its own connection (dropped with the task, or closed by
        // its time-outs), never the process with every other connection.
        base::log::Error("http: a connection's task failed", {{"err", e.what()}});
      } catch (...) {
        base::log::Error("http: a connection's task failed");
      }
      std::lock_guard lock(mu_);
      if (ioc_.stopped() || threads_ - heldLocked() > spare_) {
        slots_.erase(std::find(slots_.begin(), slots_.end(), &slot));
        t_slot = nullptr;
        t_owner = nullptr;
        threads_--;
        gone_.notify_all();
        return;
      }
    }
  }

  // Handlers walk the values they read with one call a nesting level (json_loose.h bounds
  // the depth to fit this stack); AddressSanitizer's red zones make each frame several
  // times larger, so its builds give the same depth the room it takes there.
  static constexpr size_t kStack = (kUnderAddressSanitizer ? 8u : 2u) << 20;
  static constexpr auto kIdleCheck = std::chrono::seconds(30);
  static constexpr std::chrono::nanoseconds kHeld = std::chrono::milliseconds(10);
  static thread_local Slot* t_slot;
  static thread_local IoThreads* t_owner;

  asio::io_context& ioc_;
  const size_t spare_, max_;
  std::mutex mu_;
  std::condition_variable gone_, tick_;
  std::vector<Slot*> slots_;
  size_t threads_ = 0;
  std::atomic<size_t> busy_{0};
  bool stopping_ = false;
  std::thread monitor_;
  asio::steady_timer idle_;
};

thread_local IoThreads::Slot* IoThreads::t_slot = nullptr;
thread_local IoThreads* IoThreads::t_owner = nullptr;

}  // namespace

int64_t EnterBlocking() { return IoThreads::EnterBlocking(); }
void LeaveBlocking(int64_t was) { IoThreads::LeaveBlocking(was); }

}  // namespace internal

// Connections are spread over several I/O contexts, each with its own threads: one
// context shared by many threads wakes threads for every event and stops scaling past
// a couple of cores.
struct Server::Impl {
  using Work = asio::executor_work_guard<asio::io_context::executor_type>;
  std::shared_ptr<internal::ServerState> state;
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<Work> work;
  std::vector<std::unique_ptr<internal::IoThreads>> threads;
  size_t next = 0;
  std::optional<tcp::acceptor> acceptor;
  std::unique_ptr<ssl::context> tls;
  uint16_t port = 0;
  std::string address;
  std::mutex mu;
  bool listening = false;
  bool shutDown = false;
  std::shared_ptr<Listener> handed;  // Serve's listener
  std::thread handedLoop;

  void startConn(size_t i, Socket sock, std::string remote = "") {
    if (tls) {
      std::make_shared<internal::Conn<true>>(state, std::move(sock), tls.get(), threads[i].get())->start(std::move(remote));
    } else {
      std::make_shared<internal::Conn<false>>(state, std::move(sock), nullptr, threads[i].get())->start(std::move(remote));
    }
  }

  // Takes connections from the handed listener until it is closed.
  void acceptHanded() {
    for (;;) {
      auto got = handed->Accept();
      if (!got) {
        if (got.error().is(ErrListenerClosed)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      size_t i = next++ % iocs.size();
      // The socket may be of any stream family (a socketpair, say); asio only reads and
      // writes it, so it is adopted as a TCP socket.
      Socket sock(asio::make_strand(*iocs[i]));
      error_code ec;
      sock.assign(tcp::v4(), got->fd, ec);
      if (ec) {
        ::close(got->fd);
        continue;
      }
      asio::post(sock.get_executor(), [this, i, s = std::make_shared<Socket>(std::move(sock)),
                                       remote = std::move(got->remote)]() mutable {
        startConn(i, std::move(*s), std::move(remote));
      });
    }
  }

  Result<void> prepareTLS() {
    const auto& opts = state->opts;
    if (!opts.tls) return Ok();
    internal::EnableTLSGroups();
    try {
      tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    } catch (const std::exception& e) {
      return base::Errorf("http: tls: {}", e.what());
    }
    return internal::ConfigureServer(tls->native_handle(), &*opts.tls);
  }

  void startThreads() {
    for (size_t i = 0; i < iocs.size(); i++) {
      work.emplace_back(iocs[i]->get_executor());
      threads[i]->Start();
    }
    state->accepting = true;
    listening = true;
  }

  void accept() {
    size_t i = next++ % iocs.size();
    acceptor->async_accept(asio::make_strand(*iocs[i]), [this, i](error_code ec, Socket sock) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
      if (ec) {
        // Out of descriptors or a similar passing trouble: wait a little and go on.
        auto t = std::make_shared<asio::steady_timer>(*iocs[0], std::chrono::milliseconds(50));
        t->async_wait([this, t](error_code) {
          if (acceptor->is_open()) accept();
        });
        return;
      }
      startConn(i, std::move(sock));
      accept();
    });
  }

  std::vector<std::shared_ptr<internal::ConnBase>> liveConns() {
    std::vector<std::shared_ptr<internal::ConnBase>> out;
    std::lock_guard lock(state->mu);
    for (auto& [raw, weak] : state->conns) {
      if (auto c = weak.lock()) out.push_back(std::move(c));
    }
    return out;
  }
};

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_shared<Impl>()) {
  int n = options.ioThreads > 0 ? options.ioThreads : int(std::max(1u, std::thread::hardware_concurrency()));
  size_t perContext = size_t(std::max(1, options.maxWorkers / n));
  impl_->state = std::make_shared<internal::ServerState>(std::move(handler), std::move(options), size_t(n));
  for (int i = 0; i < n; i++) {
    impl_->iocs.push_back(std::make_unique<asio::io_context>());
    // A context's strands share its pool of mutexes, each made when a strand first draws
    // it. Made here, one context's lie together, apart from another's: made as connections
    // come, the mutexes of connections on different threads would share cache lines.
    for (int k = 0; k < 4096; k++) (void)asio::make_strand(*impl_->iocs.back());
    impl_->threads.push_back(std::make_unique<internal::IoThreads>(*impl_->iocs.back(), 1, perContext));
    impl_->threads.back()->slot = size_t(i);
  }
}

Server::~Server() { (void)Shutdown(Duration()); }

Result<void> Server::Listen(std::string_view address) {
  std::lock_guard lock(impl_->mu);
  if (impl_->listening || impl_->shutDown) return base::Error("http: server already listening");
  std::string text(address);
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return base::Errorf("listen tcp {}: missing port in address", text);
  std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  if (auto ok = impl_->prepareTLS(); !ok) return ok.error();

  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(tcp::v6(), 0);
  } else {
    tcp::resolver resolver(*impl_->iocs[0]);
    auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return base::Errorf("listen tcp {}: {}", text, ec ? ec.message() : "no address");
    ep = results.begin()->endpoint();
  }
  unsigned long portNumber = 0;
  try {
    portNumber = std::stoul(port);
  } catch (...) {
    return base::Errorf("listen tcp {}: invalid port", text);
  }
  if (portNumber > 65535) return base::Errorf("listen tcp {}: invalid port", text);
  ep.port(uint16_t(portNumber));

  tcp::acceptor acc(*impl_->iocs[0]);
  acc.open(ep.protocol(), ec);
  if (!ec && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Errorf("listen tcp {}: {}", text, ec.message());
  auto local = acc.local_endpoint(ec);
  impl_->port = local.port();
  impl_->address = internal::endpointText(local);
  impl_->acceptor.emplace(std::move(acc));

  impl_->startThreads();
  asio::post(*impl_->iocs[0], [impl = impl_.get()] { impl->accept(); });
  return Ok();
}

Result<void> Server::Serve(std::shared_ptr<Listener> listener) {
  std::lock_guard lock(impl_->mu);
  if (impl_->listening || impl_->shutDown) return base::Error("http: server already listening");
  if (auto ok = impl_->prepareTLS(); !ok) return ok.error();
  impl_->address = listener->Addr();
  impl_->handed = std::move(listener);
  impl_->startThreads();
  impl_->handedLoop = std::thread([impl = impl_.get()] { impl->acceptHanded(); });
  return Ok();
}

uint16_t Server::port() const { return impl_->port; }
std::string Server::address() const { return impl_->address; }

Result<void> Server::Shutdown(Duration grace) {
  std::unique_lock lock(impl_->mu);
  if (impl_->shutDown) return Ok();
  impl_->shutDown = true;
  auto& st = *impl_->state;
  if (impl_->acceptor) {
    std::promise<void> closed;
    asio::post(*impl_->iocs[0], [&] {
      error_code ec;
      impl_->acceptor->close(ec);
      closed.set_value();
    });
    if (impl_->listening) closed.get_future().wait();
  }
  if (impl_->handed) {
    (void)impl_->handed->Close();
    if (impl_->handedLoop.joinable()) impl_->handedLoop.join();
  }
  st.shuttingDown = true;
  for (auto& c : impl_->liveConns()) c->closeIdle();

  // Running requests may finish within the grace, and their answers must reach the
  // callers: wait for the connections themselves to close.
  size_t left = 0;
  auto until = std::chrono::steady_clock::now() + grace.chrono();
  {
    std::unique_lock slock(st.mu);
    st.changed.wait_until(slock, until, [&] { return st.openExchanges() == 0 && st.openConns == 0; });
    left = size_t(std::max<int64_t>(st.openExchanges(), 0));
  }
  st.cancelBase();
  for (auto& c : impl_->liveConns()) c->forceClose();
  {
    std::unique_lock slock(st.mu);
    st.changed.wait(slock, [&] { return st.openConns == 0; });
  }
  {
    // Handlers still running see their context ended and their sockets closed.
    std::unique_lock slock(st.mu);
    st.changed.wait(slock, [&] { return st.running() == 0; });
  }
  st.accepting = false;  // a late Resume now finishes without running
  {
    std::unique_lock slock(st.mu);
    st.changed.wait(slock, [&] { return st.running() == 0; });
  }
  impl_->work.clear();
  for (auto& ioc : impl_->iocs) ioc->stop();
  if (impl_->listening) {
    for (auto& t : impl_->threads) t->Join();
  }
  std::vector<std::shared_ptr<internal::Exchange>> open;
  for (auto& c : impl_->liveConns()) {
    if (auto ex = c->current()) open.push_back(std::move(ex));
  }
  for (auto& ex : open) ex->detach();
  open.clear();
  st.cancelBase();
  if (left > 0) return base::Errorf("http: shutdown: {} requests still running after the grace period", left);
  return Ok();
}

}  // namespace base::http

/*
 * Turns what a handler writes into the bytes of an HTTP/1.x answer and passes them to the
 * request's connection. Body bytes gather in a buffer; the head is made only at the first send,
 * when the status, header fields and amount of body known by then decide the framing and whether
 * the connection is kept. Sends and body reads that cannot complete at once hold the handler's
 * thread until the connection reports back. A handler may also suspend: the exchange then stays
 * open until its Resumer supplies the next handler or is dropped. Normal end, exception and
 * dropped Resumer all end in finish, which acts once.
 */
#include <charconv>
#include <cstring>
#include <ctime>

#include "base/http/server_internal.h"

namespace base::http::internal {
namespace {

constexpr size_t kWriteBuffer = 32 * 1024;

// Blocks a worker thread until the connection's strand completes an operation.
template <typename T>
class Waiter {
 public:
  void set(T v) {
    // The notify stays under the lock because the Waiter lives on the waiting thread's stack: that
    // thread cannot return and destroy cv_ until this lock is released.
    std::lock_guard lock(mu_);
    v_.emplace(std::move(v));
    cv_.notify_one();
  }
  T wait() {
    // Marks the thread as held for the length of the wait; the token pairs this call with
    // LeaveBlocking.
    int64_t token = EnterBlocking();
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return v_.has_value(); });
    LeaveBlocking(token);
    return std::move(*v_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> v_;
};

// "Tue, 15 Nov 1994 08:12:31 GMT", computed once a second per thread.
const std::string& httpDate() {
  thread_local time_t cachedAt = 0;
  thread_local std::string cached;
  time_t now = time(nullptr);
  if (now != cachedAt) {
    struct tm tm;
    gmtime_r(&now, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    cachedAt = now;
  }
  return cached;
}

// Answers with these statuses carry no body, so Write counts their bytes but drops them.
bool bodyless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Fields that headLocked works out itself; the handler's own lines are not copied, though its
// Content-Length, Connection, Trailer and Transfer-Encoding values are still consulted.
bool managedField(std::string_view name) {
  return EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Connection") ||
         EqualFold(name, "Trailer") || EqualFold(name, "Keep-Alive");
}

void appendChunk(std::string& out, std::string_view data) {
  // A chunk of size zero would end the body, so an empty flush must add nothing. 32,768 bytes go
  // out behind the size line "8000".
  if (data.empty()) return;
  char hex[20];
  auto [end, ec] = std::to_chars(hex, hex + sizeof hex, data.size(), 16);
  out.append(hex, end);
  out.append("\r\n");
  out.append(data);
  out.append("\r\n");
}

// One use of a suspension: the first Resume wins, and destruction without one resumes with an
// empty handler, which finishes the answer. Holding the exchange by shared_ptr keeps it alive
// while suspended.
class resumeTarget : public Resumer::Target {
 public:
  resumeTarget(std::shared_ptr<Exchange> ex, uint64_t gen) : ex_(std::move(ex)), gen_(gen) {}
  ~resumeTarget() override {
    if (!used_.exchange(true)) ex_->resume(gen_, nullptr);
  }
  void Resume(Handler next) override {
    if (used_.exchange(true)) return;
    // An empty `next` becomes a handler that does nothing, so it still runs as an activation; only
    // a dropped Resumer passes an empty handler on.
    ex_->resume(gen_, next ? std::move(next) : Handler([](ResponseWriter&, Request&) {}));
  }

 private:
  std::shared_ptr<Exchange> ex_;
  uint64_t gen_;
  std::atomic<bool> used_{false};
};

}  // namespace

Exchange::Exchange(std::shared_ptr<ServerState> srv, std::shared_ptr<ConnBase> conn, TaskRunner* runner)
    : srv_(std::move(srv)), runner_(runner), slot_(runner->slot), conn_(std::move(conn)) {}

Exchange::~Exchange() {
  // Balances exchangeOpened when finish never ran; an exchange whose init failed was never
  // counted.
  if (!finished_ && registered_) srv_->exchangeClosed(slot_);
}

void Exchange::detach() {
  std::lock_guard lock(connMu_);
  conn_.reset();
}

Result<void> Exchange::init(ExchangeInit&& in) {
  isHead_ = in.isHead;
  http11_ = in.http11;
  keepAlive_ = in.keepAlive;
  // Both point into this exchange and own nothing: the request they serve lives here
  // (req_), and only it reads the body or asks for the context.
  in.parts.body = std::shared_ptr<BodyReader>(std::shared_ptr<BodyReader>(), &bodyReader_);
  in.parts.context = [this] { return makeContext(); };
  auto r = Request::New(std::move(in.parts));
  if (!r) return r.error();
  req_ = std::move(*r);
  registered_ = true;
  srv_->exchangeOpened(slot_);
  return Ok();
}

// Made on first request, so handlers that never ask pay nothing. If cancelContext ran earlier,
// canceled_ makes the new context start out cancelled.
Context Exchange::makeContext() {
  std::lock_guard lock(ctxMu_);
  if (!ctx_) {
    auto [ctx, cancel] = WithCancel(srv_->base);
    ctx_ = ctx;
    cancel_ = cancel;
    if (canceled_) cancel_();
  }
  return *ctx_;
}

void Exchange::cancelContext() {
  CancelFunc cancel;
  {
    std::lock_guard lock(ctxMu_);
    canceled_ = true;
    cancel = cancel_;
  }
  // Called after ctxMu_ is released, so that whatever the cancellation sets off may itself call
  // makeContext.
  if (cancel) cancel();
}

Result<size_t> Exchange::readBody(char* buf, size_t n) {
  if (n == 0 || bodyEOF_) return size_t(0);
  // The body is already in memory. With 10 bytes and an 8-byte buffer the calls return 8, 2, then
  // 0, and that 0 marks the end.
  if (body_) {
    size_t k = std::min(n, body_->size() - bodyPos_);
    std::memcpy(buf, body_->data() + bodyPos_, k);
    bodyPos_ += k;
    if (k == 0) bodyEOF_ = true;
    return k;
  }
  // `buf` and `w` are used by the callback, so this call must not return before it has run.
  Waiter<Result<size_t>> w;
  if (!withConn([&](ConnBase& c) { c.readBody(buf, n, [&w](Result<size_t> r) { w.set(std::move(r)); }); })) {
    return base::Error("http: server stopped");
  }
  auto r = w.wait();
  if (r && *r == 0) bodyEOF_ = true;
  return r;
}

void Exchange::WriteHeader(int status) {
  // The first status stays. It is only recorded here; nothing is sent until the buffer is.
  if (status_ != 0) return;
  if (status < 100 || status > 999) status = 500;
  status_ = status;
}

void Exchange::Abort() {
  if (aborted_ || finished_) return;
  aborted_ = true;
  failure_ = base::Error("http: answer aborted");
  keepAlive_ = false;
  withConn([](ConnBase& c) { c.forceClose(); });
}

void Exchange::DeclareTrailer(std::string_view name) {
  // Ignored once a status is set. Only names in the Trailer field are sent after the body, so a
  // trailer set without being declared is dropped.
  if (status_ == 0) header_.Add("Trailer", name);
}

void Exchange::SetTrailer(std::string_view name, std::string_view value) { trailer_.Set(name, value); }

Result<void> Exchange::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (failure_) return *failure_;
  if (finished_) return base::Error("http: write after the handler ended");
  // Read again at each write until the head is sent, so the handler may still change the field. A
  // value that is not wholly a number, is negative or overflows counts as undeclared (-1).
  if (!headSent_ && framing_ == Framing::Unknown) {
    std::string cl = header_.Get("Content-Length");
    int64_t n = -1;
    if (!cl.empty()) {
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
      if (ec != std::errc() || p != cl.data() + cl.size() || n < 0) n = -1;
    }
    declaredLength_ = n;
  }
  // The write is refused whole: with 10 declared and 8 written, 3 more bytes fail and written_
  // stays 8. failure_ is not set, so a write of 2 would still succeed.
  if (declaredLength_ >= 0 && written_ + int64_t(data.size()) > declaredLength_) {
    return base::Error("http: wrote more than the declared Content-Length");
  }
  written_ += int64_t(data.size());
  if (isHead_ || bodyless(status_)) return Ok();
  buf_.append(data);
  if (buf_.size() >= kWriteBuffer) return sendBuffered(false);
  return Ok();
}

Result<void> Exchange::Flush() {
  if (status_ == 0) WriteHeader(200);
  if (failure_) return *failure_;
  if (finished_) return base::Error("http: flush after the handler ended");
  // Sends the head even when no body is buffered; its framing is then chosen without knowing the
  // body's final length.
  return sendBuffered(false);
}

Result<void> Exchange::End() {
  if (failure_) return *failure_;
  if (finished_) return Ok();
  finish(false);
  if (failure_) return *failure_;
  return Ok();
}

namespace {

void appendNumber(std::string& out, int64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

}  // namespace

// Builds the head and fixes framing_ and keepAlive_ for the rest of the answer. `final` means the
// handler is done, so buf_ holds the entire body if no head went out before.
std::string Exchange::headLocked(bool final) {
  // Most answers have no Trailer or Connection field: their token lists are then not made.
  std::vector<std::string> trailers;
  if (header_.Has("Trailer")) trailers = HeaderTokens(header_, "Trailer");
  if (declaredLength_ < 0) {
    std::string cl = header_.Get("Content-Length");
    int64_t n = -1;
    if (!cl.empty()) {
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
      if (ec != std::errc() || p != cl.data() + cl.size() || n < 0) n = -1;
    }
    declaredLength_ = n;
  }
  // The handler's own Connection tokens name its hop-by-hop fields; they are kept.
  std::string connection;
  if (header_.Has("Connection")) {
    for (const std::string& token : HeaderTokens(header_, "Connection")) {
      if (EqualFold(token, "close")) {
        keepAlive_ = false;
      } else if (!EqualFold(token, "keep-alive") && ValidHeaderField(token, "")) {
        connection += (connection.empty() ? "" : ", ") + token;
      }
    }
  }
  // Must come before the Connection field is written below, which announces the outcome.
  withConn([&](ConnBase& c) {
    if (c.unsentContinue() || c.largeBodyLeft() || c.closing() || srv_->shuttingDown) keepAlive_ = false;
  });

  int64_t length = -1;
  // The order of cases matters. HEAD reports a length without a body: 40 bytes written and none
  // declared give 40. Declared trailers need chunks, even over a Content-Length. A complete body
  // gets its exact size unless the handler asked for chunks. Otherwise the length is unknown:
  // HTTP/1.1 uses chunks, HTTP/1.0 can only mark the end by closing.
  if (isHead_ || bodyless(status_)) {
    framing_ = Framing::None;
    if (isHead_ && declaredLength_ >= 0) length = declaredLength_;
    if (isHead_ && declaredLength_ < 0 && final && written_ > 0) length = written_;
  } else if (!trailers.empty() && http11_) {
    framing_ = Framing::Chunked;
  } else if (declaredLength_ >= 0) {
    framing_ = Framing::Length;
    length = declaredLength_;
  } else if (final && !(http11_ && EqualFold(header_.Get("Transfer-Encoding"), "chunked"))) {
    framing_ = Framing::Length;
    length = int64_t(buf_.size());
  } else if (http11_) {
    framing_ = Framing::Chunked;
  } else {
    framing_ = Framing::Close;
    keepAlive_ = false;
  }

  using namespace std::string_view_literals;
  std::string head;
  // Room for the head and, when it is short, the body too: a small answer goes out as one
  // string without growing it.
  head.reserve(256 + (framing_ == Framing::Length && buf_.size() <= 4096 ? buf_.size() : 0));
  head.append(http11_ ? "HTTP/1.1 "sv : "HTTP/1.0 "sv);
  appendNumber(head, status_);
  head.push_back(' ');
  if (std::string_view text = StatusText(status_); !text.empty()) {
    head.append(text);
  } else {
    head.append("status code "sv);
    appendNumber(head, status_);
  }
  head.append("\r\n"sv);
  bool haveDate = false;
  for (const auto& [name, value] : header_) {
    if (managedField(name) || !ValidHeaderField(name, value)) continue;
    if (EqualFold(name, "Date")) haveDate = true;
    head.append(name).append(": "sv).append(value).append("\r\n"sv);
  }
  if (!haveDate) head.append("Date: "sv).append(httpDate()).append("\r\n"sv);
  if (length >= 0 && !(bodyless(status_) && !isHead_)) {
    head.append("Content-Length: "sv);
    appendNumber(head, length);
    head.append("\r\n"sv);
  }
  if (framing_ == Framing::Chunked) {
    head.append("Transfer-Encoding: chunked\r\n"sv);
    std::string list;
    for (const std::string& t : trailers) list += (list.empty() ? "" : ", ") + t;
    if (!list.empty()) head.append("Trailer: "sv).append(list).append("\r\n"sv);
  }
  // HTTP/1.1 connections persist by default and HTTP/1.0 ones do not, so each version states only
  // the departure from its default.
  if (!keepAlive_) {
    connection += (connection.empty() ? "" : ", ") + std::string("close");
  } else if (!http11_) {
    connection += (connection.empty() ? "" : ", ") + std::string("keep-alive");
  }
  if (!connection.empty()) head.append("Connection: "sv).append(connection).append("\r\n"sv);
  head.append("\r\n"sv);
  return head;
}

Result<void> Exchange::sendBuffered(bool final) {
  std::string out;
  // headLocked sets framing_, so it must run before the body is framed below.
  if (!headSent_) {
    out = headLocked(final);
    headSent_ = true;
  }
  if (framing_ == Framing::Chunked) {
    appendChunk(out, buf_);
    if (final) {
      out.append("0\r\n");
      for (const std::string& name : HeaderTokens(header_, "Trailer")) {
        for (const std::string& value : trailer_.Values(name)) {
          if (ValidHeaderField(name, value)) out.append(name).append(": ").append(value).append("\r\n");
        }
      }
      out.append("\r\n");
    }
  } else if (framing_ != Framing::None) {
    out.append(buf_);
  }
  buf_.clear();
  if (final) {
    // With 100 bytes declared and 60 written, a kept connection would have the caller take the
    // next answer's first 40 bytes as the rest of this body.
    if (declaredLength_ >= 0 && written_ < declaredLength_ && framing_ == Framing::Length) keepAlive_ = false;
    withConn([&](ConnBase& c) {
      out.erase(0, c.sendDirect(out));
      // Called even when sendDirect took everything, since it also carries the end of the answer
      // and the keep-alive decision. Nobody waits for the result, so the thread is free at once.
      c.send(std::move(out), true, keepAlive_ && !failure_, [](Result<void>) {});
    });
    return Ok();
  }
  if (out.empty()) return Ok();
  Waiter<Result<void>> w;
  bool sent = false;
  if (!withConn([&](ConnBase& c) {
        out.erase(0, c.sendDirect(out));
        if (out.empty()) {
          sent = true;
          return;
        }
        // What sendDirect did not take is waited for, so a handler cannot produce faster than its
        // caller reads.
        c.send(std::move(out), false, keepAlive_, [&w](Result<void> r) { w.set(std::move(r)); });
      })) {
    failure_ = base::Error("http: server stopped");
    return *failure_;
  }
  if (sent) return Ok();
  auto r = w.wait();
  // Kept so that later writes and flushes fail at once with the same error.
  if (!r) failure_ = r.error();
  return r;
}

Resumer Exchange::Suspend() {
  std::lock_guard lock(mu_);
  suspended_ = true;
  // Makes Resumers from earlier suspensions stale: once the count goes from 4 to 5, one holding 4
  // is ignored.
  generation_++;
  pendingSet_ = false;
  pending_.reset();
  return Resumer(std::make_shared<resumeTarget>(shared_from_this(), generation_));
}

void Exchange::activationStarted() {
  std::lock_guard lock(mu_);
  running_ = true;
}

// Decides what follows a handler's return: wait for the Resumer, run a handler that arrived
// meanwhile, or finish. An exception overrides a suspension, and clearing suspended_ makes a late
// Resumer do nothing.
void Exchange::activationEnded(bool threw) {
  std::unique_lock lock(mu_);
  running_ = false;
  if (suspended_ && !threw) {
    if (!pendingSet_) return;  // resumed later by its Resumer
    suspended_ = false;
    pendingSet_ = false;
    Handler next = std::move(*pending_);
    pending_.reset();
    // Released before dispatch because the next activation takes mu_ too, as may finish's callees.
    lock.unlock();
    if (!next || !srv_->dispatch(shared_from_this(), std::move(next))) finish(false);
    return;
  }
  suspended_ = false;
  lock.unlock();
  finish(threw);
}

void Exchange::resume(uint64_t generation, Handler next) {
  std::unique_lock lock(mu_);
  if (!suspended_ || generation != generation_) return;
  if (running_) {
    // The handler that suspended has not returned yet; it picks this up when it does.
    pending_ = std::move(next);
    // Needed beside pending_, whose handler may be empty: that means finish, not that nothing
    // arrived.
    pendingSet_ = true;
    return;
  }
  suspended_ = false;
  lock.unlock();
  if (!next || !srv_->dispatch(shared_from_this(), std::move(next))) finish(false);
}

void Exchange::finish(bool threw) {
  if (finished_) return;
  // No byte of the answer is out yet, so everything the handler prepared is discarded for a plain
  // 500, and the connection closes after it.
  if (threw && !headSent_) {
    header_.Clear();
    trailer_.Clear();
    status_ = 0;
    buf_.clear();
    written_ = 0;
    declaredLength_ = -1;
    WriteHeader(500);
    keepAlive_ = false;
  } else if (threw || aborted_) {
    // Part of the answer is out: end the connection rather than let a cut answer look whole.
    finished_ = true;
    withConn([](ConnBase& c) { c.forceClose(); });
    cancelContext();
    srv_->exchangeClosed(slot_);
    return;
  }
  if (status_ == 0) WriteHeader(200);
  (void)sendBuffered(true);
  // Set after the last send and before exchangeClosed, so neither a second finish nor the
  // destructor counts this exchange closed again.
  finished_ = true;
  cancelContext();
  srv_->exchangeClosed(slot_);
}

}  // namespace base::http::internal

#include "relay/quic/h3_exchange.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include "base/http/header.h"

namespace relay::quic {

namespace http = base::http;

namespace {

// A handler's writes are gathered to this size before the loop sees them, and a writer
// waits while this much of its answer is unacknowledged.
constexpr size_t kChunk = 16 << 10;
constexpr size_t kMaxBuffered = 1 << 20;

const base::Error& errStreamClosed = base::Sentinel("http3: stream closed");

bool hopByHop(std::string_view name) {
  for (std::string_view h : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te"}) {
    if (base::http::EqualFold(name, h)) return true;
  }
  return false;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

class body : public http::BodyReader {
 public:
  body(std::shared_ptr<h3Stream> st, streamOwner& owner) : st_(std::move(st)), owner_(owner) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = 0;
    {
      std::unique_lock lock(st_->mu);
      st_->cv.wait(lock, [&] { return !st_->in.empty() || st_->inEnd || st_->closed; });
      if (st_->in.empty()) {
        if (st_->inEnd) return size_t(0);
        return errStreamClosed;
      }
      k = std::min(n, st_->in.size());
      std::memcpy(buf, st_->in.data(), k);
      st_->in.erase(0, k);
    }
    owner_.consumed(st_->id, k);
    return k;
  }

 private:
  std::shared_ptr<h3Stream> st_;
  streamOwner& owner_;
};

class writer;

// A suspended answer: the handler thread waits for the Resumer's next handler, or for the
// last Resumer to go.
struct suspension : http::Resumer::Target {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<http::Handler> next;
  bool dropped = false;
  void Resume(http::Handler h) override {
    std::lock_guard lock(mu);
    if (!next && !dropped) next = std::move(h);
    cv.notify_all();
  }
};

struct suspensionHolder : http::Resumer::Target {
  std::shared_ptr<suspension> s;
  void Resume(http::Handler h) override { s->Resume(std::move(h)); }
  ~suspensionHolder() override {
    std::lock_guard lock(s->mu);
    s->dropped = true;
    s->cv.notify_all();
  }
};

class writer : public http::ResponseWriter {
 public:
  writer(std::shared_ptr<h3Stream> st, streamOwner& owner) : st_(std::move(st)), owner_(owner) {}

  http::Header& header() override { return header_; }
  // The head leaves with the first body bytes (or the answer's end, or a Flush), as on the
  // TCP server, so a small answer is one hand-over to the loop.
  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    head_.emplace_back(":status", std::to_string(status));
    for (const auto& [k, v] : header_) {
      if (!hopByHop(k)) head_.emplace_back(lower(k), v);
    }
  }
  base::Result<void> Write(std::string_view data) override {
    if (aborted_) return errStreamClosed;
    if (status_ == 0) WriteHeader(200);
    pending_.append(data);
    if (pending_.size() >= kChunk) return push();
    return base::Ok();
  }
  base::Result<void> Flush() override {
    if (aborted_) return errStreamClosed;
    if (status_ == 0) WriteHeader(200);
    return push();
  }
  void DeclareTrailer(std::string_view name) override {
    if (status_ == 0) declared_.push_back(lower(name));
  }
  void SetTrailer(std::string_view name, std::string_view value) override {
    std::string n = lower(name);
    if (std::find(declared_.begin(), declared_.end(), n) != declared_.end()) trailers_.emplace_back(n, value);
  }
  http::Resumer Suspend() override {
    auto s = std::make_shared<suspension>();
    suspended_ = s;
    auto holder = std::make_shared<suspensionHolder>();
    holder->s = s;
    return http::Resumer(holder);
  }
  void Abort() override {
    if (aborted_) return;
    aborted_ = true;
    owner_.reset(st_->id);
  }
  int status() const override { return status_; }

  // Runs suspended continuations until the answer is complete, then queues its end.
  void finish(http::Request& r) {
    while (auto s = std::exchange(suspended_, nullptr)) {
      std::optional<http::Handler> next;
      {
        std::unique_lock lock(s->mu);
        s->cv.wait(lock, [&] { return s->next.has_value() || s->dropped; });
        next = std::move(s->next);
      }
      if (next) (*next)(*this, r);
    }
    if (aborted_) return;
    if (status_ == 0) WriteHeader(200);
    const bool trailers = !trailers_.empty();
    {
      std::lock_guard lock(st_->mu);
      if (st_->closed) return;
      queuePending();
      st_->wantTrailers = trailers;
      st_->finished = true;
    }
    // The loop learns of the head, the last bytes and the end in one task where it can.
    bool headNow = sendHead();
    if (trailers) owner_.submitTrailers(st_->id, std::move(trailers_));
    else if (!headNow) owner_.resume(st_->id);
  }

 private:
  // Under st_->mu.
  void queuePending() {
    if (pending_.empty()) return;
    st_->buffered += pending_.size();
    st_->out.push_back(std::move(pending_));
    pending_.clear();
  }
  // Submits the head unless it went already; a submitted head schedules the stream's data
  // too, so no resume need follow it.
  bool sendHead() {
    if (headSent_) return false;
    headSent_ = true;
    owner_.submitHead(st_->id, std::move(head_));
    return true;
  }

  base::Result<void> push() {
    {
      std::unique_lock lock(st_->mu);
      if (st_->closed) return errStreamClosed;
      queuePending();
    }
    if (!sendHead()) owner_.resume(st_->id);
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->buffered <= kMaxBuffered || st_->closed; });
    if (st_->closed) return errStreamClosed;
    return base::Ok();
  }

  std::shared_ptr<h3Stream> st_;
  streamOwner& owner_;
  http::Header header_;
  std::string pending_;
  std::vector<std::string> declared_;
  std::vector<std::pair<std::string, std::string>> head_, trailers_;
  int status_ = 0;
  bool headSent_ = false;
  bool aborted_ = false;
  std::shared_ptr<suspension> suspended_;
};

}  // namespace

void h3Stream::acked(uint64_t n) {
  std::lock_guard lock(mu);
  while (n > 0 && !sent.empty()) {
    size_t left = sent.front().size() - sentAcked;
    size_t take = size_t(std::min<uint64_t>(n, left));
    sentAcked += take;
    n -= take;
    buffered -= take;
    if (sentAcked == sent.front().size()) {
      sent.pop_front();
      sentAcked = 0;
    }
  }
  cv.notify_all();
}

void h3Stream::markClosed() {
  {
    std::lock_guard lock(mu);
    closed = true;
    cv.notify_all();
  }
  if (cancel) cancel();
}

void serveStream(const std::shared_ptr<h3Stream>& st, streamOwner& owner, http::RequestParts parts,
                 const http::Handler& h) {
  parts.body = std::make_shared<body>(st, owner);
  writer w(st, owner);
  auto req = http::Request::New(std::move(parts));
  if (!req) {
    http::WriteError(w, "bad request", 400);
    auto empty = http::NewRequest("GET", "/");
    w.finish(*empty);
  } else {
    h(w, **req);
    w.finish(**req);
  }
  std::string rest;
  {
    std::lock_guard lock(st->mu);
    st->handlerDone = true;
    rest.swap(st->in);
  }
  // Body bytes nobody will read still count against the peer's window.
  if (!rest.empty()) owner.consumed(st->id, rest.size());
}

}  // namespace relay::quic

/*
 * Each pool thread runs keep, which makes one offer at the selector's current relay, passes a
 * paired connection to handOver and starts over. handOver parks one end of a socketpair in a
 * single slot until Accept takes it, so threads with paired streams queue behind one another. mu_
 * guards that slot and its two flags; producers, Accept and Close all wait on or signal the one
 * cv_, hence notify_all. ctx_ ends the network waits and closed_ the slot waits, so Close sets off
 * both before it joins the threads.
 */
#include "relay/listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "base/http/dial.h"
#include "base/log.h"
#include "pki/identity.h"
#include "relay/dial.h"

namespace relay {
namespace {

namespace http = base::http;

// The normal end of an offer: the relay stayed silent for Refresh, or a punch request was
// answered. Never logged, no back-off.
const base::Error& errRenew = base::Sentinel("relay offer renewed");

constexpr base::Duration kDialTimeout = base::kSecond * 5;
constexpr base::Duration kAnswerTimeout = base::kSecond * 3;

}  // namespace

http::TLSClientConfig relayTLS(const pki::Identity& id, const RelayInfo& r) {
  if (!r.ID.empty()) return id.RelayConfig(r.ID);
  http::TLSClientConfig c = id.ClientConfig(pki::ExpectRole("relay"));
  c.alpn = {"duvra-relay/1"};
  return c;
}

base::Result<std::unique_ptr<http::TLSConn>> dialRelay(const base::Context& ctx, const pki::Identity& id,
                                                       const RelayInfo& r) {
  // One 5 s budget covers the connect and the handshake together: a connect that takes 2 s leaves
  // 3 s for TLS.
  auto [dctx, cancel] = base::WithTimeout(ctx, kDialTimeout);
  auto fd = http::DialTCP(dctx, r.Addr, kDialTimeout, base::Duration());
  if (!fd) return fd.error();
  return http::TLSConn::Client(dctx, *fd, relayTLS(id, r));
}

base::Result<std::string> readLineFrom(const std::function<base::Result<size_t>(char*, size_t)>& read, size_t limit) {
  std::string line;
  for (;;) {
    char b;
    auto n = read(&b, 1);
    if (!n) return n.error();
    if (b == '\n') return line;
    line.push_back(b);
    // Checked after the push, so with a limit of 2048 the 2048th byte fails at once, while 2047
    // bytes and a newline still pass.
    if (line.size() >= limit) return base::Error("line too long");
  }
}

base::Result<std::string> readLine(http::TLSConn& conn, size_t limit) {
  return readLineFrom([&](char* buf, size_t n) { return conn.Read(buf, n); }, limit);
}

relayLine readRelayLine(const std::string& line) {
  // The space is part of the match: "PUNCH a,b" yields "a,b", but a bare "PUNCH" is refused, and
  // so is "GO\r", since the reader keeps the "\r".
  if (line.rfind("PUNCH ", 0) == 0) return {relayLine::punch, line.substr(6)};
  if (line == "GO") return {relayLine::go, ""};
  return {relayLine::refused, line};
}

Listener::Listener(std::shared_ptr<const pki::Identity> id, std::shared_ptr<Selector> sel, int pool, PunchAnswerer* direct,
                   const base::Clock& clock)
    : id_(std::move(id)), sel_(std::move(sel)), pool_(pool), direct_(direct), clock_(clock) {}

Listener::~Listener() { (void)Close(); }

void Listener::start(const base::Context& parent) {
  // Set before the first thread starts, because keep reads ctx_ without a lock.
  std::tie(ctx_, cancel_) = base::WithCancel(parent);
  for (int i = 0; i < pool_; i++) tasks_.emplace_back([this] { keep(); });
}

std::shared_ptr<Listener> ListenVia(const base::Context& ctx, std::shared_ptr<const pki::Identity> id,
                                    std::shared_ptr<Selector> sel, int pool, PunchAnswerer* direct, const base::Clock& clock) {
  auto l = std::make_shared<Listener>(std::move(id), std::move(sel), pool, direct, clock);
  l->start(ctx);
  return l;
}

void Listener::keep() {
  base::Duration backoff = base::kSecond;
  while (!ctx_.Done()) {
    const RelayInfo r = sel_->Current();
    auto got = offer(r);
    if (got) {
      if (!handOver(std::move(*got), r.Addr)) return;
      backoff = base::kSecond;
      continue;
    }
    // Tested before the error itself: if the selector has moved on meanwhile, the new relay is
    // tried at once, with no warning and the back-off at 1 s again.
    if (!(sel_->Current() == r)) {
      backoff = base::kSecond;
      continue;
    }
    if (got.error().is(errRenew) || ctx_.Done()) continue;
    base::log::Warn("relay unreachable; retrying", {{"relay", r.Addr}, {"err", got.error()}, {"in", backoff}});
    if (clock_.Sleep(ctx_, backoff)) return;
    // Failures in a row wait 1, 2, 4, 8 and then 10 s each.
    backoff = std::min(backoff * 2, base::kSecond * 10);
  }
}

base::Result<std::unique_ptr<http::TLSConn>> Listener::offer(const RelayInfo& r) {
  auto dialed = dialRelay(ctx_, *id_, r);
  if (!dialed) {
    sel_->Failed(r);
    return dialed.error();
  }
  // From here on the relay counts as reachable: a refused line or a broken read backs off in keep
  // but is not reported to the selector.
  sel_->OK(r);
  std::unique_ptr<http::TLSConn> conn = std::move(*dialed);
  // The listener's end unblocks the wait for the relay's line; the hook goes once the
  // offer returns, so a handed-over connection is never closed from here.
  base::DoneCallback hook = ctx_.OnDone([c = conn.get()] { c->Close(); });
  if (auto ok = conn->WriteAll("LISTEN\n"); !ok) {
    conn->Close();
    return ok.error();
  }

  // The wait for the line is measured on the clock: a watcher closes the connection once
  // Refresh has passed, which ends the read.
  std::atomic<bool> renewed{false};
  auto [wctx, stopWatch] = base::WithCancel(ctx_);
  std::thread watch([&, c = conn.get(), wctx = wctx] {
    if (!clock_.Sleep(wctx, Refresh)) {
      renewed = true;
      c->Close();
    }
  });
  auto line = readLine(*conn, kRelayLineLimit);
  // The watcher uses a raw pointer to the connection and a reference to renewed, so it has to be
  // gone before the connection is moved or this function returns.
  stopWatch();
  watch.join();
  if (!line) {
    conn->Close();
    if (renewed) return errRenew;
    return line.error();
  }

  const relayLine asked = readRelayLine(*line);
  if (asked.what == relayLine::punch) {
    const std::string& cands = asked.text;
    if (direct_ != nullptr) {
      // The hook holds a raw pointer, so it is dropped before the answerer takes ownership.
      hook.reset();
      direct_->answerPunch(ctx_, std::move(conn), r.Addr, cands);
      return errRenew;
    }
    conn->SetDeadline(kAnswerTimeout);
    (void)conn->WriteAll("CANDS \n");
    conn->Close();
    return errRenew;
  }
  if (asked.what == relayLine::go) {
    conn->SetDeadline(kAnswerTimeout);
    if (auto ok = conn->WriteAll("ACK\n"); !ok) {
      conn->Close();
      return ok.error();
    }
    conn->SetDeadline(base::Duration());
    hook.reset();
    // The listener may have ended before the hook was dropped, leaving a closed connection, or
    // just after, with no hook left to close it. Both are caught here.
    if (ctx_.Done()) {
      conn->Close();
      return base::ErrCanceled;
    }
    return conn;
  }
  conn->Close();
  return base::Errorf("relay: {}", *line);
}

bool Listener::handOver(std::unique_ptr<http::TLSConn> conn, const std::string& relayAddr) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    conn->Close();
    return !ctx_.Done();
  }
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !pending_; });
    if (!closed_) {
      pending_ = http::Accepted{fds[1], relayAddr};
      taken_ = false;
      cv_.notify_all();
      cv_.wait(lock, [&] { return closed_ || taken_; });
    }
    // The slot decides, not closed_: if Close came after Accept took the descriptor, the server
    // owns it and the splice must still start. The descriptor is compared because taken_ and
    // pending_ may belong to another thread's stream.
    if (!taken_ || !pending_ || pending_->fd != fds[1]) {
      // Closed before the server took it.
      if (pending_ && pending_->fd == fds[1]) pending_.reset();
      lock.unlock();
      ::close(fds[0]);
      ::close(fds[1]);
      conn->Close();
      return false;
    }
    pending_.reset();
    cv_.notify_all();
  }
  // The splice belongs to the accepted connection and outlives the listener.
  std::thread([c = std::move(conn), fd = fds[0]]() mutable { c->Pipe(fd); }).detach();
  return true;
}

base::Result<http::Accepted> Listener::Accept() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || (pending_ && !taken_); });
  if (closed_) return http::ErrListenerClosed;
  // pending_ stays for the producer, which checks and clears it; until then taken_ keeps a second
  // Accept off the same descriptor.
  taken_ = true;
  http::Accepted got = *pending_;
  cv_.notify_all();
  return got;
}

base::Result<void> Listener::Close() {
  if (cancel_) cancel_();
  {
    std::lock_guard lock(mu_);
    if (closed_ && tasks_.empty()) return base::Ok();
    closed_ = true;
    cv_.notify_all();
  }
  // Joined without mu_, which handOver needs in order to finish. Close must not be called on a
  // pool thread, where answerPunch also runs: it would join itself.
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
  tasks_.clear();
  return base::Ok();
}

std::string Listener::Addr() const { return sel_->Current().Addr; }

}  // namespace relay

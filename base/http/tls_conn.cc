/*
 * Runs TLS over a connected socket that prepare has made non-blocking, so a library call returns
 * at once and all waiting happens in poll. Client and PendingServer fill an Impl, configure its
 * context and call prepare; Advance then moves the handshake on, looped by the private handshake
 * method or by a caller's event loop, and fills state_ when it completes. Read, WriteAll and Pipe
 * share the one SSL object under sslMu_ and let go of the lock before they wait, so a blocked
 * reader does not hold up a writer. Close sets closed_ and shuts the socket down, and the waiting
 * loops check that flag on each turn.
 */
#include "base/http/tls_conn.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/http/tls_native.h"

namespace base::http {
namespace {

// Polls in slices so that a changed deadline or a Close is noticed without a wake-up
// descriptor of its own.
constexpr int kSliceMS = 100;

// Deadlines are kept on the steady clock, so a change of the wall clock neither shortens nor
// extends a wait. A plain integer also fits the atomics that hold them.
int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reading stops at the first attempt that yields no certificate, which is normally the end of the
// text. The store takes its own reference to x, so the one from PEM_read_bio_X509 is released here
// each time round.
Result<void> addRoots(SSL_CTX* ctx, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, x);
    X509_free(x);
    added++;
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the PEM text is reported as an error
  if (added == 0) return Error("tls: no certificate in the trust anchors");
  return Ok();
}

}  // namespace

// Lives on the heap and never moves, so the addresses of the configuration and of peer that are
// handed to the library stay valid while the TLSConn around it is passed on.
struct TLSConn::Impl {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  bool client = false;
  // The library keeps pointers into these for the life of the context.
  TLSClientConfig clientCfg;
  TLSServerConfig serverCfg;
  // Registered with the SSL object in prepare; Advance reads the client's chain or the refusal of
  // the peer check from it.
  internal::PeerInfo peer;
  // The descriptor goes last, after the SSL object that uses it. The null and -1 checks matter
  // because a setup that fails halfway destroys a partly filled Impl.
  ~Impl() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
};

TLSConn::TLSConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TLSConn::~TLSConn() = default;

// The descriptor is stored before anything can fail, so each early return closes it through Impl's
// destructor. The configuration must be moved into impl before ConfigureClient, which is given its
// address there.
Result<std::unique_ptr<TLSConn>> TLSConn::Client(const Context& ctx, int fd, TLSClientConfig cfg) {
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  impl->clientCfg = std::move(cfg);
  internal::EnableTLSGroups();
  impl->ctx = SSL_CTX_new(TLS_client_method());
  if (!impl->ctx) return Error("tls: " + internal::LastSSLError());
  BASE_RETURN_IF_ERROR(internal::ConfigureClient(impl->ctx, &impl->clientCfg));
  // The PEM anchors count only when no peer check is set; with verifyPeer present, rootsPEM is
  // ignored.
  if (!impl->clientCfg.verifyPeer && !impl->clientCfg.rootsPEM.empty()) {
    BASE_RETURN_IF_ERROR(addRoots(impl->ctx, impl->clientCfg.rootsPEM));
    SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER, nullptr);
  }
  std::unique_ptr<TLSConn> c(new TLSConn(std::move(impl)));
  BASE_RETURN_IF_ERROR(c->prepare(true));
  BASE_RETURN_IF_ERROR(c->handshake(ctx));
  return c;
}

// Takes no context because it never waits: the caller polls fd() for the events that Advance
// returns and calls Advance again until it gives 0.
Result<std::unique_ptr<TLSConn>> TLSConn::PendingServer(int fd, TLSServerConfig cfg) {
  auto impl = std::make_unique<Impl>();
  impl->fd = fd;
  impl->serverCfg = std::move(cfg);
  internal::EnableTLSGroups();
  impl->ctx = SSL_CTX_new(TLS_server_method());
  if (!impl->ctx) return Error("tls: " + internal::LastSSLError());
  BASE_RETURN_IF_ERROR(internal::ConfigureServer(impl->ctx, &impl->serverCfg));
  std::unique_ptr<TLSConn> c(new TLSConn(std::move(impl)));
  BASE_RETURN_IF_ERROR(c->prepare(false));
  return c;
}

Result<std::unique_ptr<TLSConn>> TLSConn::Server(const Context& ctx, int fd, TLSServerConfig cfg) {
  auto c = PendingServer(fd, std::move(cfg));
  if (!c) return c.error();
  BASE_RETURN_IF_ERROR((*c)->handshake(ctx));
  return c;
}

// Runs once the context is configured and before the first Advance. Options and modes must be set
// before SSL_new, because the SSL object copies them from the context when it is created.
Result<void> TLSConn::prepare(bool client) {
  Impl& m = *impl_;
  m.client = client;
  // A peer that goes away without close_notify reads as the end of the stream, as a
  // plain socket would.
  SSL_CTX_set_options(m.ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Partial writes let SSL_write return after a single record, so WriteAll and Pipe can count what
  // has gone out. The moving-buffer mode accepts a retry from another address, as long as the
  // bytes are the same.
  SSL_CTX_set_mode(m.ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  m.ssl = SSL_new(m.ctx);
  if (!m.ssl) return Error("tls: " + internal::LastSSLError());
  internal::SetPeerInfo(m.ssl, &m.peer);
  if (!internal::SetSocket(m.ssl, m.fd)) return Error("tls: " + internal::LastSSLError());
  setNonBlocking(m.fd);
  return Ok();
}

// Takes no lock, so the handshake has to be complete before other threads read or write. The error
// queue is emptied first because SSL_get_error also looks at it, and a leftover entry from an
// earlier call could turn a plain "wants read" into a failure.
Result<short> TLSConn::Advance() {
  Impl& m = *impl_;
  if (closed_) return ErrClosed;
  ERR_clear_error();
  int rc = m.client ? SSL_connect(m.ssl) : SSL_accept(m.ssl);
  if (rc == 1) {
    state_ = internal::StateOf(m.ssl);
    state_.peerCertificates = m.peer.chain;
    return short(0);
  }
  int err = SSL_get_error(m.ssl, rc);
  if (err == SSL_ERROR_WANT_READ) return short(POLLIN);
  if (err == SSL_ERROR_WANT_WRITE) return short(POLLOUT);
  // A refusal by the peer check is reported ahead of the library's own, more general error:
  // "server is a node, want relay" comes out as "tls: server is a node, want relay".
  if (m.peer.refusal) return m.peer.refusal->wrap("tls");
  std::string why = internal::LastSSLError();
  if (why == "unknown error") why = "handshake failed";
  return Error("tls: " + why);
}

int TLSConn::fd() const { return impl_->fd; }

Result<void> TLSConn::handshake(const Context& ctx) {
  int64_t deadline = 0;
  // Carries the context's deadline over to the steady clock by its remaining time: with 3 s left,
  // it becomes steadyNow() plus 3,000,000,000. Zero stays the mark for no deadline.
  if (auto d = ctx.Deadline()) deadline = steadyNow() + (*d - SystemClock().Now()).nanoseconds();
  for (;;) {
    auto wants = Advance();
    if (!wants) return wants.error();
    if (*wants == 0) return Ok();
    if (ctx.Done()) return Errorf("tls: {}", ctx.Err()->message());
    auto ok = waitFor(*wants, deadline);
    if (!ok) {
      if (ok.error().is(ErrTimeout)) return Error("tls: handshake timed out");
      return ok.error().wrap("tls");
    }
  }
}

// Returns Ok for whatever poll reports, an error or hang-up included; the caller's next library
// call then finds out what happened. An expired slice or an interrupted poll goes round again and
// rechecks closed_ and the deadline.
Result<void> TLSConn::waitFor(short events, int64_t deadlineNS) {
  for (;;) {
    if (closed_) return ErrClosed;
    int wait = kSliceMS;
    if (deadlineNS != 0) {
      int64_t left = (deadlineNS - steadyNow()) / 1'000'000;
      if (deadlineNS <= steadyNow()) return ErrTimeout;
      // With 250 ms left this waits 100, with 40 ms it waits 40. With 0.4 ms left the division
      // gives 0, and the lower bound of 1 keeps poll from spinning until the deadline.
      wait = int(std::clamp<int64_t>(left, 1, kSliceMS));
    }
    pollfd p{impl_->fd, events, 0};
    int rc = ::poll(&p, 1, wait);
    if (rc > 0) return Ok();
    if (rc < 0 && errno != EINTR) return Error(std::strerror(errno));
  }
}

Result<size_t> TLSConn::Read(char* buf, size_t n) {
  // Asking for nothing succeeds at once, before the connection is looked at.
  if (n == 0) return size_t(0);
  for (;;) {
    if (closed_) return ErrClosed;
    int rc, err;
    {
      // The result and its error code are taken under one lock, so a concurrent write cannot
      // change the SSL object's state between the two calls.
      std::lock_guard lock(sslMu_);
      ERR_clear_error();
      // The cap of 1 << 30 keeps the length within int.
      rc = SSL_read(impl_->ssl, buf, int(std::min<size_t>(n, 1 << 30)));
      err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(impl_->ssl, rc);
    }
    if (rc > 0) return size_t(rc);
    // Close shuts the socket, which the library sees as an end of stream; this second check makes
    // the reader report ErrClosed instead of ErrEOF.
    if (closed_) return ErrClosed;
    if (err == SSL_ERROR_ZERO_RETURN) return ErrEOF;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // The wait follows what the library asks for, not the direction of the call, since TLS may
      // have to send protocol data before a read can go on.
      BASE_RETURN_IF_ERROR(waitFor(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, readDeadline_.load()));
      continue;
    }
    if (err == SSL_ERROR_SYSCALL && errno == 0) return ErrEOF;
    return Error("tls: read: " + internal::LastSSLError());
  }
}

// Empty data returns Ok at once. On an error part of the data may already have been sent, and the
// caller isn't told how much.
Result<void> TLSConn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    if (closed_) return ErrClosed;
    int rc, err;
    {
      std::lock_guard lock(sslMu_);
      ERR_clear_error();
      rc = SSL_write(impl_->ssl, data.data(), int(std::min<size_t>(data.size(), 1 << 30)));
      err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(impl_->ssl, rc);
    }
    if (rc > 0) {
      // For 40,000 bytes the first call may return 16,384, one full record, which leaves 23,616
      // for the next turn. After a "wants" result data is left as it is, because the library
      // expects the same bytes again.
      data.remove_prefix(size_t(rc));
      continue;
    }
    if (closed_) return ErrClosed;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      BASE_RETURN_IF_ERROR(waitFor(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, writeDeadline_.load()));
      continue;
    }
    return Error("tls: write: " + internal::LastSSLError());
  }
  return Ok();
}

// A duration of 50 ms is stored as the present steady time plus 50,000,000 ns; zero or a negative
// one stores 0, which waitFor takes as no deadline.
void TLSConn::SetReadDeadline(Duration d) { readDeadline_ = d > Duration() ? steadyNow() + d.nanoseconds() : 0; }
void TLSConn::SetWriteDeadline(Duration d) { writeDeadline_ = d > Duration() ? steadyNow() + d.nanoseconds() : 0; }

void TLSConn::Close() {
  // The flag is set before the shutdown, so a thread woken by it already sees closed_. Only the
  // first call goes on; the descriptor stays open, so its number cannot be reused while another
  // thread still polls it.
  if (closed_.exchange(true)) return;
  ::shutdown(impl_->fd, SHUT_RDWR);
}

// Each direction holds at most one chunk and reads the next only when that chunk is fully
// delivered, so a slow receiver holds back its sender instead of growing memory.
void TLSConn::Pipe(int fd) {
  setNonBlocking(fd);
  SSL* ssl = impl_->ssl;
  const int tfd = impl_->fd;
  std::string up, down;  // up: fd → TLS; down: TLS → fd
  size_t upOff = 0, downOff = 0;
  bool fdEOF = false, tlsEOF = false, upShut = false, downShut = false;
  char buf[64 * 1024];
  for (;;) {
    if (closed_) break;
    bool progress = false, failed = false;
    short tlsEvents = 0, fdEvents = 0;
    if (!tlsEOF && downOff == down.size()) {
      down.clear();
      downOff = 0;
      int rc, err;
      {
        std::lock_guard lock(sslMu_);
        ERR_clear_error();
        rc = SSL_read(ssl, buf, sizeof buf);
        err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, rc);
      }
      if (rc > 0) {
        down.assign(buf, size_t(rc));
        progress = true;
      } else if (err == SSL_ERROR_WANT_READ) {
        tlsEvents |= POLLIN;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        tlsEvents |= POLLOUT;
      } else if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && errno == 0)) {
        tlsEOF = true;
        progress = true;
      } else {
        failed = true;
      }
    }
    if (downOff < down.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, where SIGPIPE would by
      // default end the process.
      ssize_t n = ::send(fd, down.data() + downOff, down.size() - downOff, MSG_NOSIGNAL);
      if (n > 0) {
        downOff += size_t(n);
        progress = true;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        fdEvents |= POLLOUT;
      } else if (n < 0 && errno != EINTR) {
        failed = true;
      }
    }
    // The end is passed on only after the last buffered byte is delivered; shutting down sooner
    // would cut off the tail in down.
    if (tlsEOF && downOff == down.size() && !downShut) {
      ::shutdown(fd, SHUT_WR);
      downShut = true;
      progress = true;
    }
    if (!fdEOF && upOff == up.size()) {
      up.clear();
      upOff = 0;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        up.assign(buf, size_t(n));
        progress = true;
      } else if (n == 0) {
        fdEOF = true;
        progress = true;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        fdEvents |= POLLIN;
      } else if (errno != EINTR) {
        failed = true;
      }
    }
    if (upOff < up.size()) {
      int rc, err;
      {
        std::lock_guard lock(sslMu_);
        ERR_clear_error();
        rc = SSL_write(ssl, up.data() + upOff, int(up.size() - upOff));
        err = rc > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, rc);
      }
      if (rc > 0) {
        upOff += size_t(rc);
        progress = true;
      } else if (err == SSL_ERROR_WANT_READ) {
        tlsEvents |= POLLIN;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        tlsEvents |= POLLOUT;
      } else {
        failed = true;
      }
    }
    if (fdEOF && upOff == up.size() && !upShut) {
      std::lock_guard lock(sslMu_);
      (void)SSL_shutdown(ssl);  // close_notify: the far side sees the end; reading goes on
      upShut = true;
      progress = true;
    }
    if (failed || (upShut && downShut)) break;
    // Polling waits until a whole turn moved nothing, because the TLS layer may hold decrypted
    // bytes that the socket's readiness does not show.
    if (progress) continue;
    pollfd p[2] = {{tfd, tlsEvents, 0}, {fd, fdEvents, 0}};
    int rc = ::poll(p, 2, kSliceMS);
    if (rc < 0 && errno != EINTR) break;
  }
  ::close(fd);
  Close();
}

}  // namespace base::http

// A server connection's TLS, driven on its socket (private to base/http). Asio's ssl::stream
// passes every record through a pair of memory BIOs and its own buffers, and hands every
// write back through a completion; here OpenSSL sends on the socket itself (the socket BIO
// of tls_socket.cc), so an answer the socket takes is out within the call, and it reads
// what the socket's own reads brought, so reads keep Asio's speculative reads and need no
// wait of their own. It answers as ssl::stream does, errors included, which the connection
// tells apart (server_head.cc): the peer's close_notify is eof, an end without one is
// stream_truncated, a failed record or handshake an error of the SSL category.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl/error.hpp>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <functional>
#include <utility>

#include "base/http/tls_native.h"

namespace base::http::internal {

// What the socket brought that OpenSSL has not read yet: room for one whole record.
struct TLSInput {
  size_t begin = 0, end = 0;
  char data[17 * 1024];
};

// OpenSSL's reading side over `in`; null when OpenSSL could not make it.
BIO* NewInputBIO(TLSInput* in);

template <typename Socket>
class TLSStream {
 public:
  using executor_type = typename Socket::executor_type;
  using error_code = boost::system::error_code;

  // Throws, as ssl::stream does, when OpenSSL cannot make the connection's state.
  TLSStream(Socket sock, SSL_CTX* ctx) : sock_(std::move(sock)), ssl_(SSL_new(ctx)) {
    BIO* in = ssl_ ? NewInputBIO(&in_) : nullptr;
    BIO* out = in ? NewSocketBIO(sock_.native_handle()) : nullptr;
    if (!out) {
      if (in) BIO_free(in);
      error_code ec(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category());
      if (ssl_) SSL_free(ssl_);
      boost::asio::detail::throw_error(ec, "tls");
    }
    SSL_set_bio(ssl_, in, out);
    // Partial and moving writes: a write that waits offers the same bytes again, from
    // wherever they are by then; idle connections give their record buffers back.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    SSL_set_accept_state(ssl_);
  }
  ~TLSStream() { SSL_free(ssl_); }
  TLSStream(const TLSStream&) = delete;
  TLSStream& operator=(const TLSStream&) = delete;

  Socket& next_layer() { return sock_; }
  SSL* native_handle() { return ssl_; }
  executor_type get_executor() { return sock_.get_executor(); }

  template <typename Handler>
  void async_handshake(Handler h) {
    drive([this] { return SSL_accept(ssl_); },
          [h = std::move(h)](error_code ec, size_t) mutable { h(ec); }, true);
  }

  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& buffers, Handler h) {
    const boost::asio::mutable_buffer b = first<boost::asio::mutable_buffer>(buffers);
    if (b.size() == 0) return complete(true, h, error_code(), 0);
    auto op = [this, b] { return SSL_read(ssl_, b.data(), clamp(b.size())); };
    // Nothing read and nothing held: OpenSSL would only ask for more, at the cost of a call.
    if (in_.begin == in_.end && SSL_is_init_finished(ssl_) && !SSL_has_pending(ssl_)) return fill(op, std::move(h));
    drive(op, std::move(h), true);
  }

  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& buffers, Handler h) {
    const boost::asio::const_buffer b = first<boost::asio::const_buffer>(buffers);
    if (b.size() == 0) return complete(true, h, error_code(), 0);
    drive([this, b] { return SSL_write(ssl_, b.data(), clamp(b.size())); }, std::move(h), true);
  }

  // Writes what the socket takes now; would_block, and nothing written, when OpenSSL has
  // to wait for it (then the next write offers the same bytes again).
  template <typename Buffers>
  size_t write_some(const Buffers& buffers, error_code& ec) {
    const boost::asio::const_buffer b = first<boost::asio::const_buffer>(buffers);
    ec = {};
    if (b.size() == 0) return 0;
    size_t n = 0;
    if (step([this, b] { return SSL_write(ssl_, b.data(), clamp(b.size())); }, n, ec) != Want::Nothing) {
      ec = boost::asio::error::would_block;
      return 0;
    }
    return n;
  }

  template <typename Handler>
  void async_shutdown(Handler h) {
    drive(
        [this] {
          int r = SSL_shutdown(ssl_);
          return r == 0 ? SSL_shutdown(ssl_) : r;
        },
        [h = std::move(h)](error_code ec, size_t) mutable { h(ec); }, true);
  }

 private:
  enum class Want { Nothing, Read, Write };

  static int clamp(size_t n) { return n < size_t(INT_MAX) ? int(n) : INT_MAX; }

  template <typename Buffer, typename Buffers>
  static Buffer first(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() != 0) return b;
    }
    return Buffer();
  }

  // One call of `op`; what it still waits for, or its outcome in `n` and `ec`.
  template <typename Op>
  Want step(const Op& op, size_t& n, error_code& ec) {
    // OpenSSL writes to the descriptor's number, which a closed socket may have passed on
    // to another connection already.
    if (!sock_.is_open()) {
      ec = boost::asio::error::bad_descriptor;
      return Want::Nothing;
    }
    ERR_clear_error();
    errno = 0;
    const int r = op();
    const int sys = errno;
    switch (SSL_get_error(ssl_, r)) {
      case SSL_ERROR_NONE:
        n = r > 0 ? size_t(r) : 0;
        ec = {};
        return Want::Nothing;
      case SSL_ERROR_WANT_READ:
        return Want::Read;
      case SSL_ERROR_WANT_WRITE:
        return Want::Write;
      case SSL_ERROR_ZERO_RETURN:
        ec = boost::asio::error::eof;
        return Want::Nothing;
      case SSL_ERROR_SSL:
        ec = error_code(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category());
        return Want::Nothing;
      case SSL_ERROR_SYSCALL:
        // The socket's own error, as a write of Asio's would have reported it.
        if (unsigned long e = ERR_get_error()) {
          ec = error_code(static_cast<int>(e), boost::asio::error::get_ssl_category());
        } else if (sys != 0) {
          ec = error_code(sys, boost::system::system_category());
        } else {
          ec = boost::asio::ssl::error::unspecified_system_error;
        }
        return Want::Nothing;
      default:
        ec = boost::asio::ssl::error::unexpected_result;
        return Want::Nothing;
    }
  }

  // Runs `op` until it is done, reading and waiting for the socket as OpenSSL asks, then
  // calls `h(ec, n)`; posted when that is still within the call that started it, as Asio's
  // own completions are.
  template <typename Op, typename Handler>
  void drive(Op op, Handler h, bool starting) {
    size_t n = 0;
    error_code ec;
    switch (step(op, n, ec)) {
      case Want::Nothing:
        return complete(starting, h, ec, n);
      case Want::Read:
        return fill(op, std::move(h));
      case Want::Write:
        sock_.async_wait(Socket::wait_write, [this, op, h = std::move(h)](error_code ec) mutable {
          if (ec) return h(ec, 0);
          drive(op, std::move(h), false);
        });
        return;
    }
  }

  // Reads what the socket has into the input, then goes on with `op`.
  template <typename Op, typename Handler>
  void fill(Op op, Handler h) {
    if (reading_) {
      // The connection's read holds the input; this goes on once that read is in.
      afterRead_ = [this, op, h = std::make_shared<Handler>(std::move(h))](error_code ec) mutable {
        if (ec) return (*h)(ec, 0);
        drive(op, std::move(*h), false);
      };
      return;
    }
    reading_ = true;
    in_.begin = in_.end = 0;
    sock_.async_read_some(boost::asio::buffer(in_.data, sizeof in_.data),
                          [this, op, h = std::move(h)](error_code ec, size_t got) mutable {
                            reading_ = false;
                            in_.end = got;
                            if (ec) ec = truncated(ec);
                            if (auto then = std::exchange(afterRead_, nullptr)) then(ec);
                            if (ec) return h(ec, 0);
                            drive(op, std::move(h), false);
                          });
  }

  template <typename Handler>
  void complete(bool starting, Handler& h, error_code ec, size_t n) {
    if (!starting) return h(ec, n);
    boost::asio::post(sock_.get_executor(), [h = std::move(h), ec, n]() mutable { h(ec, n); });
  }

  // The socket ended: only after the peer's close_notify is that the stream's end.
  error_code truncated(error_code ec) const {
    if (ec != boost::asio::error::eof) return ec;
    if (in_.end > in_.begin || (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0) {
      return boost::asio::ssl::error::stream_truncated;
    }
    return ec;
  }

  Socket sock_;
  SSL* ssl_;
  TLSInput in_;
  bool reading_ = false;
  std::function<void(error_code)> afterRead_;
};

}  // namespace base::http::internal

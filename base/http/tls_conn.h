// TLS over a socket the caller dialled or accepted, outside HTTP: the relay line protocol
// and the tunnels that carry another protocol inside TLS.
//
//   auto fd = base::http::DialTCP(ctx, "relay.example:443", base::kSecond * 5, {});
//   auto conn = base::http::TLSConn::Client(ctx, *fd, identity->RelayConfig(relayID));
//   (*conn)->SetDeadline(base::kSecond * 3);
//   (*conn)->WriteAll("LISTEN\n");
//   char c; (*conn)->Read(&c, 1);   // one byte: whatever follows stays in the TLS layer
//
// The connection owns the socket from the handshake on. A read or write blocks until it
// makes progress, its deadline passes, or Close is called from another thread, which
// unblocks both. Reads never take more from the TLS layer than they are asked for, so a
// reader that stops after a line leaves the next bytes for whoever reads next.
//
// One reader and one writer may run at the same time on different threads; each call to
// the TLS library is serialised inside. Pipe carries bytes both ways between the
// connection and another socket on the calling thread until both sides have ended.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/tls.h"
#include "base/time.h"

namespace base::http {

// The end of the stream: the peer closed it (cleanly or not) after the last byte.
inline const Error& ErrEOF = Sentinel("EOF");
// A read or write that did not finish before its deadline.
inline const Error& ErrTimeout = Sentinel("i/o timeout");
// Any operation after Close.
inline const Error& ErrClosed = Sentinel("use of closed network connection");

class TLSConn {
 public:
  // Runs the client handshake on `fd` (owned from here on, closed on failure) within the
  // context; the configuration's peer check and protocol names apply.
  static Result<std::unique_ptr<TLSConn>> Client(const Context& ctx, int fd, TLSClientConfig cfg);
  // The server side; the peer's chain is in state() afterwards.
  static Result<std::unique_ptr<TLSConn>> Server(const Context& ctx, int fd, TLSServerConfig cfg);
  // The server side for an event loop that holds many handshakes on one thread: nothing
  // is read yet, and Advance moves the handshake on without ever waiting.
  static Result<std::unique_ptr<TLSConn>> PendingServer(int fd, TLSServerConfig cfg);
  ~TLSConn();
  TLSConn(const TLSConn&) = delete;
  TLSConn& operator=(const TLSConn&) = delete;

  // Up to n bytes, at least one; ErrEOF at the end, ErrTimeout past the read deadline.
  Result<size_t> Read(char* buf, size_t n);
  Result<void> WriteAll(std::string_view data);

  // Deadlines from now for the next reads and writes; zero or less clears them.
  void SetReadDeadline(Duration d);
  void SetWriteDeadline(Duration d);
  void SetDeadline(Duration d) {
    SetReadDeadline(d);
    SetWriteDeadline(d);
  }

  // Shuts the socket both ways; pending and later operations fail with ErrClosed. Safe
  // from any thread; the descriptor itself is released by the destructor.
  void Close();
  bool closed() const { return closed_.load(); }

  // Copies bytes both ways between this connection and the connected socket `fd` until
  // both directions have ended (an end in one direction is passed on as a half close) or
  // either side fails; then closes `fd` and this connection. Deadlines do not apply.
  void Pipe(int fd);

  // Runs a pending handshake as far as the socket allows: 0 once it is complete (state()
  // then holds the peer's chain), else the poll events it waits for. An error ends it.
  Result<short> Advance();
  // The socket, for the caller's poll.
  int fd() const;

  const TLSState& state() const { return state_; }

  struct Impl;

 private:
  explicit TLSConn(std::unique_ptr<Impl> impl);
  // Waits until the socket is ready for `events` or the steady deadline (0: none) passes.
  Result<void> waitFor(short events, int64_t deadlineNS);
  Result<void> handshake(const Context& ctx);
  Result<void> prepare(bool client);

  std::unique_ptr<Impl> impl_;
  std::mutex sslMu_;  // one TLS library call at a time
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> readDeadline_{0};   // steady nanoseconds; 0: none
  std::atomic<int64_t> writeDeadline_{0};
  TLSState state_;
};

}  // namespace base::http

// The HTTP/1.1 server of every component, plain or over TLS.
//
// Connections are served asynchronously by a few I/O threads, so thousands of idle
// keep-alive connections, suspended long polls and slow streams cost no thread of their
// own. Handlers run on those threads too; a handler that blocks holds its thread, and the
// server adds threads while handlers hold them, so the sockets always have some (see
// handler.h).
//
//   base::http::Server srv(mux.handler(), {.tls = identity->ServerConfig(...)});
//   if (auto ok = srv.Listen("127.0.0.1:0"); !ok) ...
//   uint16_t port = srv.port();
//   ...
//   (void)srv.Shutdown(base::kSecond * 5);
//
// Time-outs: the TLS handshake and the request head must arrive within `headerTimeout`;
// a keep-alive connection may idle `idleTimeout` between requests; each body read and
// each write must make progress within `ioTimeout`, so a caller that stops reading
// cannot hold a handler forever while a 30-minute stream that keeps moving is fine.
// A request body as a whole must also keep pace: it may keep its reads waiting
// `bodyTimeout` in all, plus a second for every `minBodyRate` bytes it has brought, so a
// trickle ends after a few minutes while an upload of many GB that keeps moving is never
// cut. Only time spent waiting for the caller counts: a handler that reads slowly (it
// forwards to a slower peer) uses none of it. Handlers need do nothing about it. A body
// whose time runs out is answered 408 when no answer has started, and the connection
// closes; the handler's read fails and what it writes afterwards is dropped.
// A body that stalls (one of its reads waits a tenth of `bodyStallTimeout` for a byte) may
// from then on wait only `bodyStallTimeout` more in all, plus a second for every
// `minBodyRate` bytes it still brings, and no read of a body waits longer than that.
// There is no server-wide body limit: each handler reads with its own (Request::ReadBody)
// or streams.
//
// What slow or hostile callers can hold is bounded for every server without anything in
// its handlers: a large head draws on `headBudget` for as long as the connection keeps its
// bytes (its buffer while it comes in, its parsed fields until its request is done), and a
// refused head's buffer is let go before the answer; a body that has to wait for its
// caller holds one of `maxBodyWaits` places (and of `maxBodyWaitsPerPeer` for its peer's
// address) while a handler may wait for it, holding a thread: from its first wait (or
// from its head, when nothing of it came along, before any handler runs) until it is all
// in or the handler's answer is out.
//
// A handler may answer without reading the whole body (a refusal over its limit): a small
// remainder is read away after the answer and the connection kept; a larger one makes the
// answer announce the close. Before a connection closes after its last answer, the server
// shuts its sending side and reads away what the caller still sends, for a few seconds
// and a few MiB at most, so a caller still sending gets the answer instead of a reset.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/tls.h"
#include "base/time.h"

namespace base::http {

class Listener;  // listener.h

struct ServerOptions {
  std::optional<TLSServerConfig> tls{};
  Duration headerTimeout = kSecond * 10;
  Duration idleTimeout = kSecond * 120;
  Duration ioTimeout = kSecond * 60;
  Duration bodyTimeout = kMinute * 5;
  size_t minBodyRate = 16 << 10;  // bytes a second; 0: the body has bodyTimeout and no more
  // Largest request head (request line and header fields) in bytes; a larger one is
  // answered 431, as is a single field name or value over 65,533 bytes.
  size_t maxHeaderBytes = 1 << 20;
  // Most bytes held for request heads across all connections, past the first 16 KiB of
  // each: many callers sending large heads would otherwise hold up to maxHeaderBytes each.
  // A head that would pass it is answered 503 and its connection closed; ordinary heads,
  // within the 16 KiB, never count.
  size_t headBudget = 32 << 20;
  // Most request bodies at once that wait for their callers (see above), in all and from
  // one peer address; past either, the request is answered 503 and its connection
  // closed. Bodies that come whole with their heads never count. 0: no bound.
  int maxBodyWaits = 256;
  int maxBodyWaitsPerPeer = 32;
  // How much longer a body that stalled may wait (see above); 0: what bodyTimeout gives.
  Duration bodyStallTimeout = kSecond * 30;
  // Threads for connection I/O (each with its own share of the connections); 0: one per
  // processor.
  int ioThreads = 0;
  // Most threads added for handlers that hold theirs, shared out among the I/O threads;
  // past it, requests wait until a handler returns.
  int maxWorkers = 4096;
};

class Server {
 public:
  Server(Handler handler, ServerOptions options = {});
  // Shuts down at once (no grace) when still serving.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on "host:port" ("127.0.0.1:0", "[::1]:8443", ":8080" for every interface)
  // and starts serving. Fails on a bad address, a port in use or a bad TLS setting.
  Result<void> Listen(std::string_view address);
  // Serves the connections `listener` hands over instead (Listen or Serve, once); Shutdown
  // closes the listener. address() is then the listener's Addr().
  Result<void> Serve(std::shared_ptr<Listener> listener);
  // The port listened on; useful after port 0.
  uint16_t port() const;
  // "host:port" as listened on.
  std::string address() const;

  // Stops accepting, closes idle connections, and lets running requests finish for up to
  // `grace`; then ends their contexts and closes what is left. Fails when the grace
  // passed with requests still running.
  Result<void> Shutdown(Duration grace);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace base::http

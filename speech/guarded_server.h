// The speech servers' HTTP layer: cpp-httplib's routes and replies behind a gate of our
// own, so that callers who are slow to send, or many, cannot stop the server for others.
//
// The layer alone gives each connection a worker for its whole life, from the first byte
// of its head to the last kept-alive request, and its read time-out is per read: a caller
// that sends a header line every few seconds holds a worker for as long as it likes, and
// a handful of them leave "/health" waiting behind them. Here one thread reads every
// connection's head without a worker, under a deadline; only a complete head is given a
// worker, the body must then come within its own deadline and size, and a request that
// finds no worker free is answered 503 at once instead of queued. A share of the workers
// is kept for GET requests, so requests with a body (the engine's work) never take all.
// Between requests a kept-alive connection goes back to the gate.
//
// Before any route runs, a request is refused when its Host is not this computer's
// loopback name or address (403, against DNS rebinding), when it comes from a web page of
// another origin (403), and, when the server was given a key, when it lacks the key (401;
// "/health" stays open, for the readiness check).
//
//   speech::GuardedServer server({}, port, key);   // key: empty for none
//   server.Get("/health", ...);
//   server.bind_to_port("127.0.0.1", port) && server.listen_after_bind();
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <httplib.h>

namespace speech {

struct GuardLimits {
  // From a connection's start, or from the first byte after a reply, to its head's end.
  std::chrono::milliseconds head{10000};
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle{5000};
  // From the head's end to the body's.
  std::chrono::milliseconds body{60000};
  // Each wait for room to write a reply.
  std::chrono::milliseconds write{5000};
  size_t workers = 12;      // requests served at once
  size_t bodyWorkers = 8;   // of them, requests of any method but GET
  size_t waiting = 512;     // connections in the gate, waiting for a head
  size_t headBytes = 65536; // the largest head
  size_t keepAliveRequests = 100;
};

class GuardedServer : public httplib::Server {
 public:
  // `port` is the one the server listens on (a Host may name it); `key`, when not empty,
  // is asked of every request but "/health" as "Authorization: Bearer <key>".
  GuardedServer(GuardLimits limits, int port, std::string key);
  ~GuardedServer() override;
  GuardedServer(const GuardedServer&) = delete;
  GuardedServer& operator=(const GuardedServer&) = delete;

  struct Conn;
  struct Gate;

 private:
  bool process_and_close_socket(socket_t sock) override;
  // One request of a connection on a worker: whether the connection may stay open.
  bool serveOne(Conn& c);

  std::unique_ptr<Gate> gate_;
};

// The environment variable through which the starter of a speech server hands it its key;
// the server takes it out of its environment once read.
inline constexpr const char* kSpeechKeyEnv = "DUVRA_API_KEY";

}  // namespace speech

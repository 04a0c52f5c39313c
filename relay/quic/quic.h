// QUIC and HTTP/3 over one UDP socket that the program owns.
//
// ngtcp2 and nghttp3 are still before 1.0, so their headers stay inside this folder: the
// rest of the code sees an Endpoint (the socket, its reader thread and an HTTP/3 server
// that calls a base::http::Handler) and a small HTTP/3 Client for tests and benchmarks.
//
// The program's own plain datagrams begin with a 0 byte. A long-header QUIC packet never
// does (it sets 0x80); a short-header one does only when its sender greases the fixed bit
// 0x40, and then it names one of our connections in the next bytes. So the endpoint hands
// every other datagram beginning with 0 to its plain reader and never to QUIC; the program
// sends its plain datagrams through SendPlain on the same socket.
//
//   auto ep = relay::quic::Endpoint::Open(0);
//   (*ep)->SetPlainReader([](std::string_view d, const sockaddr_in& from) { ... });
//   (*ep)->Serve(opts, handler);     // HTTP/3 from now on
//   ...
//   (*ep)->Shutdown(base::kSecond * 5);
//
// The TLS of this path runs on GnuTLS (ngtcp2's only crypto backend here), with X25519
// as its only key-exchange group; the peer check is the caller's, so it is the same one
// the TCP paths use.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/tls.h"
#include "base/time.h"

namespace relay::quic {

// A certificate chain (DER, own certificate first) and its 64-byte Ed25519 key.
struct CertKey {
  std::vector<std::string> chain;
  std::string key;
};
// Asked at every handshake, so a renewed certificate is presented from the next one on.
using CertKeySource = std::function<CertKey()>;

struct ServerOptions {
  CertKeySource certificate;
  // A client certificate is required; its chain goes here and an error fails the handshake.
  base::http::PeerCheck verifyPeer;
  std::vector<std::string> alpn = {"h3"};
  base::Duration handshakeTimeout = base::kSecond * 3;
  base::Duration idleTimeout = base::kSecond * 45;
  base::Duration keepAlive = base::kSecond * 15;
  // Largest request head (pseudo-headers and fields, name and value bytes); above it the
  // request is answered 431, as the TCP server does.
  size_t maxHeaderBytes = 1 << 20;
  // Each request holds a handler thread, so both bound what a peer can make us hold.
  int maxConnections = 64;
  int maxStreams = 32;  // concurrent requests per connection
};

class Endpoint {
 public:
  // Binds a UDP socket on every local IPv4 address at `port` (0: any free port) and starts
  // its reader thread at once, so plain datagrams are delivered from the first moment.
  static base::Result<std::shared_ptr<Endpoint>> Open(int port);
  virtual ~Endpoint() = default;

  virtual int LocalPort() const = 0;
  // Called on the reader thread with every datagram whose first byte is 0 (and that is not
  // a packet of one of our QUIC connections).
  virtual void SetPlainReader(std::function<void(std::string_view data, const sockaddr_in& from)> reader) = 0;
  // Safe from any thread.
  virtual base::Result<void> SendPlain(const sockaddr_in& to, std::string_view data) = 0;

  // Starts answering QUIC with HTTP/3; an error when already serving or closed.
  virtual base::Result<void> Serve(ServerOptions options, base::http::Handler handler) = 0;
  // Blocks until `ctx` ends (Ok) or serving stopped on its own (that error).
  virtual base::Result<void> Wait(const base::Context& ctx) = 0;
  // Takes no new requests, lets running ones finish for up to `grace`, then closes every
  // connection. Plain datagrams keep flowing.
  virtual void Shutdown(base::Duration grace) = 0;
  // Ends connections at once, stops the reader thread and closes the socket.
  virtual void Close() = 0;
};

// "host:port" as an IPv4 UDP address, and back.
base::Result<sockaddr_in> ResolveUDP(const std::string& hostPort);
std::string AddrText(const sockaddr_in& a);

struct ClientOptions {
  std::optional<CertKey> certificate;
  // The server's chain; without it any server is accepted (a test client).
  base::http::PeerCheck verifyPeer;
  std::vector<std::string> alpn = {"h3"};
  base::Duration timeout = base::kSecond * 20;
};

struct ClientResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> header, trailer;
  std::string body;  // unless the caller took the pieces
  std::string get(std::string_view name) const;
};

// One QUIC connection; requests run one after another on it.
class Client {
 public:
  // "host:port"; the handshake completes before this returns.
  static base::Result<std::unique_ptr<Client>> Dial(const std::string& address, ClientOptions options);
  virtual ~Client() = default;
  // Sends the request (with `body` unless empty) and reads the answer. With `onData`, body
  // pieces go there as they arrive instead of into the response; `onHead` sees the status
  // and fields before the first piece.
  virtual base::Result<ClientResponse> Do(const std::string& method, const std::string& path,
                                          const std::vector<std::pair<std::string, std::string>>& header,
                                          std::string body, std::function<void(std::string_view)> onData = nullptr,
                                          std::function<void(const ClientResponse&)> onHead = nullptr) = 0;
  // The chain the server presented (DER, its own certificate first).
  virtual const std::vector<std::string>& ServerChain() const = 0;
};

}  // namespace relay::quic

// The HTTP client of every component (libcurl underneath).
//
// Connections are pooled per host (up to `maxIdlePerHost` kept idle), a request may carry
// its own time-out, the answer body streams (read it in pieces as it arrives), and TLS
// takes a client certificate and a peer check that replaces the library's chain and
// host-name checks (see tls.h). A request runs on the calling thread; one Client serves
// many threads at once.
//
//   base::http::Client client({.timeout = base::kSecond * 10});
//   auto resp = client.Get(ctx, "https://ctl.example:8443/v1/revoked");
//   if (!resp) return resp.error();
//   auto body = resp->ReadAll(1 << 20);
//
// A status of 300 or above is an answer like any other; only transport failures (no
// connection, a refused handshake, the time-out, the context's end) are errors, and
// their text names the method and URL.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/dial.h"
#include "base/http/header.h"
#include "base/http/tls.h"
#include "base/time.h"

namespace base::http {

struct ClientOptions {
  // The whole request: connect, handshake, sending, and reading the answer body. Zero:
  // no limit beyond the context.
  Duration timeout{};
  Duration connectTimeout = kSecond * 30;
  Duration keepAlive = kSecond * 30;
  std::optional<TLSClientConfig> tls{};
  // When set, every connection is opened through it.
  DialFunc dial{};
  int maxIdlePerHost = 64;
  // A pooled connection idle longer than this is closed rather than reused; zero: the
  // library's own limit.
  Duration idleTimeout{};
  // Redirects followed per request, to http and https addresses only, within the
  // request's time-out; one more is a transport error. Zero: a redirect is the answer.
  int maxRedirects = 0;
  // Plain http requests go over this library's own HTTP/1.1 connections instead of
  // curl's: a small request costs about half the work, which a proxy pays on every hop
  // to its engine. Requests with a dial hook or redirects to follow still go through curl.
  bool plainWire = false;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Header header;
  // The body, unless `bodyReader` is set.
  std::string body;
  // A streamed body: called for the next piece until it answers 0.
  std::function<Result<size_t>(char* buf, size_t n)> bodyReader;
  // The length of a streamed body; -1 sends it chunked.
  int64_t contentLength = -1;
  // Replaces the client's time-out for this request when above zero.
  Duration timeout;
  // Redirects this one request follows itself, hop by hop, for a caller whose client
  // follows none (a download from a host that hands the bytes to its storage host). Each
  // hop must go to https, or to http as well when `http` is set; the request's headers
  // go along (a Range with them) except Authorization and Cookie, which reach the first
  // origin only. A hop past `max`, or to another scheme, is an error. Zero: a redirect
  // is the answer. A streamed body is never sent twice: such a request gets the redirect.
  struct Follow {
    int max = 0;
    bool http = false;
  } follow{};
  // Called on the sending thread once a connection is ready (connected and, for https,
  // past the TLS handshake), just before the request goes out on it. A request that
  // failed before this was called never reached the server (a failed name lookup, a
  // refused or timed-out connection, a failed or stalled handshake), so it can safely be
  // sent elsewhere; after it, the server may have acted on the request.
  std::function<void()> onSend;
};

// An answer whose body is still to be read. Dropping it before the body's end closes
// the connection instead of returning it to the pool.
class ClientResponse {
 public:
  // What an answer is read from: one of the client's transfers.
  class Source {
   public:
    virtual ~Source() = default;
    virtual int status() const = 0;
    virtual const Header& header() const = 0;
    virtual const Header& trailer() const = 0;
    virtual Result<size_t> Read(char* buf, size_t n) = 0;
    virtual bool Ended() const = 0;
  };
  explicit ClientResponse(std::unique_ptr<Source> s);
  ClientResponse(ClientResponse&&) noexcept;
  ClientResponse& operator=(ClientResponse&&) noexcept;
  ~ClientResponse();

  int status() const;
  const Header& header() const;
  // Reads the next piece of the body; 0 at the end.
  Result<size_t> Read(char* buf, size_t n);
  // Reads the rest of the body; fails when it holds more than `limit` bytes (-1: none).
  Result<std::string> ReadAll(int64_t limit = -1);
  // Appends the body to `out` until it ends or `out` has grown by `limit` bytes; the rest
  // stays unread. On a read error `out` keeps what arrived before it.
  Result<void> ReadUpTo(std::string& out, size_t limit);
  // The trailer fields, known once the body has been read to its end.
  const Header& trailer() const;
  // Whether the whole body has arrived whole and been read, so the next Read answers 0
  // without waiting: a relay can leave its last piece to go out with the answer's end.
  bool Ended() const;

 private:
  std::unique_ptr<Source> s_;
};

// One step of sending a request: a Client's Do, or a layer over one that chooses where
// the request goes (failover between hosts, a proxy switch).
using RoundTripFunc = std::function<Result<ClientResponse>(const Context& ctx, ClientRequest request)>;

// A layer around a client's own sending that sees every request and its outcome; it calls
// `next` to send (or answers by itself).
using ClientLayer =
    std::function<Result<ClientResponse>(const Context& ctx, ClientRequest request, const RoundTripFunc& next)>;

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and returns once the answer's head has arrived.
  Result<ClientResponse> Do(const Context& ctx, ClientRequest request);
  Result<ClientResponse> Get(const Context& ctx, std::string url);
  Result<ClientResponse> Post(const Context& ctx, std::string url, std::string_view contentType, std::string body);

  // Puts `layer` around every request from now on, outside any layer set before.
  void Use(ClientLayer layer);
  // Closes the pooled idle connections, so the next requests connect anew; connections
  // carrying a request stay until it ends.
  void CloseIdleConnections();

  struct Pool;

 private:
  // One request through the layers, without following redirects.
  Result<ClientResponse> hop(const Context& ctx, ClientRequest request);
  Result<ClientResponse> send(const Context& ctx, ClientRequest request);
  std::shared_ptr<Pool> pool_;
};

}  // namespace base::http

// A reverse proxy to one upstream host.
//
// Each request goes to the target's scheme and host, with the target's path joined in
// front of the request's path and the queries combined. Hop-by-hop header fields
// (Connection and the fields it names, Keep-Alive, Proxy-*, Te, Trailer,
// Transfer-Encoding, Upgrade) are removed both ways, "X-Forwarded-For" gains the
// caller's address, and the answer is streamed back with a flush after every piece, so a
// token stream stays a stream; trailers the upstream declares are declared to the caller
// and sent after the body. Upgrades (WebSocket) are not passed through.
//
//   auto rp = base::http::ReverseProxy::New("http://127.0.0.1:9000", {
//       .errorHandler = [](auto& w, auto&, const base::Error&) {
//         base::http::WriteError(w, "engine unavailable", 503);
//       }});
//   mux.Handle("/", *rp);
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/http/client.h"
#include "base/http/handler.h"
#include "base/http/url.h"

namespace base::http {

struct ReverseProxyOptions {
  // The client for the upstream; none: one without a time-out.
  std::shared_ptr<Client> client;
  // When set, sends the upstream request instead of `client`.
  RoundTripFunc transport;
  // When set, sees the upstream request last, once it is built from the caller's, and may
  // change anything of it (fields to drop or add, the Host field, the address).
  std::function<void(ClientRequest& out, const Request& in)> rewrite;
  // Answers a request whose upstream could not be reached; none: 502 with no body.
  std::function<void(ResponseWriter&, Request&, const base::Error&)> errorHandler;
};

class ReverseProxy {
 public:
  static Result<ReverseProxy> New(std::string_view target, ReverseProxyOptions options = {});

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  void operator()(ResponseWriter& w, Request& r) const { ServeHTTP(w, r); }

 private:
  void fail(ResponseWriter& w, Request& r, const Error& err) const;
  ReverseProxy(URL target, ReverseProxyOptions options);
  URL target_;
  ReverseProxyOptions opts_;
};

// The hop-by-hop fields of a message: the fixed set above and those its Connection
// field names.
bool IsHopByHop(const Header& h, std::string_view name);

}  // namespace base::http

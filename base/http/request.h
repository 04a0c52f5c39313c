// The request a handler serves: method, path, query, header fields, body, the caller's
// address and, over TLS, the certificate chain the caller presented.
//
// The body is read by the handler, either whole up to a limit the handler chooses or in
// pieces as it arrives (a proxied upload has no limit):
//
//   auto body = r.ReadBody(1 << 20);
//   if (!body) { base::http::WriteError(w, "bad envelope", 400); return; }
//
// The request's context ends when the caller goes away or the server shuts down, so
// long work passes `r.context()` on.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/header.h"
#include "base/http/tls.h"
#include "base/http/url.h"

namespace base::http {

// What ReadBody answers for a body above its limit; handlers answer it with 413.
inline const Error& ErrBodyTooLarge = Sentinel("http: request body too large");

// The source of a request body, read in pieces; 0 means the end.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// A body held in memory.
std::shared_ptr<BodyReader> StringBody(std::string body);

// Everything a request is made of; the server fills it from the wire.
struct RequestParts {
  std::string method = "GET";
  std::string target = "/";  // the request target as sent: "/a/b?x=1", or an absolute URL
  std::string proto = "HTTP/1.1";
  Header header;
  int64_t contentLength = 0;  // -1: unknown (chunked)
  std::shared_ptr<BodyReader> body;
  std::string remoteAddr;
  std::string localAddr;  // empty on a handed-over connection
  std::optional<TLSState> tls;
  // Makes the request's context on first use; none: a context that ends only by itself.
  std::function<Context()> context;
};

class Request {
 public:
  // Fails when the target's path holds a malformed escape.
  static Result<std::unique_ptr<Request>> New(RequestParts parts);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  const std::string& method() const { return p_.method; }
  const std::string& target() const { return p_.target; }
  const std::string& proto() const { return p_.proto; }
  // The decoded path: "/v1/nodes/a b".
  const std::string& path() const { return path_; }
  // The path as sent, escapes kept: "/v1/nodes/a%20b".
  const std::string& rawPath() const { return rawPath_; }
  const std::string& rawQuery() const { return rawQuery_; }
  const Query& query() const { return query_; }
  const Header& header() const { return p_.header; }
  Header& header() { return p_.header; }
  // The Host field, or the host of an absolute target.
  const std::string& host() const { return host_; }
  // The declared body length; -1 when unknown (chunked).
  int64_t contentLength() const { return p_.contentLength; }
  // "ip:port" of the caller ("[::1]:5000" for IPv6).
  const std::string& remoteAddr() const { return p_.remoteAddr; }
  // "ip:port" of this side of the connection; empty when the connection came from a
  // `Listener`, whose remote address belongs to another connection.
  const std::string& localAddr() const { return p_.localAddr; }
  // Null on a plain connection.
  const TLSState* tls() const { return p_.tls ? &*p_.tls : nullptr; }
  const Context& context() const;

  // The value of a "{name}" segment of the pattern that routed the request, or empty.
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);

  // Reads the next piece of the body; 0 at the end.
  Result<size_t> Read(char* buf, size_t n);
  // Reads the rest of the body; ErrBodyTooLarge when it holds more than `limit` bytes.
  Result<std::string> ReadBody(int64_t limit);

 private:
  explicit Request(RequestParts parts) : p_(std::move(parts)) {}
  RequestParts p_;
  std::string path_, rawPath_, rawQuery_, host_;
  Query query_;
  std::map<std::string, std::string, std::less<>> pathValues_;
  mutable std::mutex contextMu_;
  mutable bool contextMade_ = false;
  mutable Context context_;
};

// A request for calling a handler in-process, as tests do.
std::unique_ptr<Request> NewRequest(std::string_view method, std::string_view target, std::string body = "");

}  // namespace base::http

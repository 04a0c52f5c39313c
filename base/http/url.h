// URLs and query strings as HTTP requests carry them.
//
//   auto u = base::http::ParseURL("https://ctl.example:8443/v1/revoked?after=3");
//   u->hostname() == "ctl.example"; u->port() == "8443"; u->path == "/v1/revoked";
//   base::http::ParseQuery(u->rawQuery).Get("after") == "3";
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base::http {

struct URL {
  std::string scheme;    // lower case: "http", "https"
  std::string host;      // host and optional port as written: "example.com:80", "[::1]:8080"
  std::string path;      // decoded
  std::string rawPath;   // as written (escaped); empty when the URL had no path
  std::string rawQuery;  // without the "?"

  // The host without port and brackets.
  std::string hostname() const;
  // The port as written, or empty.
  std::string port() const;
  // The port as written, else 443 for https and 80 for http.
  std::string portOrDefault() const;
  // rawPath (or "/") and "?rawQuery" when there is one: what a request line names.
  std::string requestURI() const;
  std::string String() const;
};

// Parses an absolute URL "scheme://host[:port][/path][?query]". A fragment is dropped;
// user information is refused.
Result<URL> ParseURL(std::string_view text);

// A URI reference (RFC 3986) with every component as written: absolute ("https://u@h:8/a?q#f"),
// relative ("../b?x") or opaque ("mailto:x@y"). Web pages link with these; resolving one
// against the page's address gives the absolute address it names.
//
//   auto page = base::http::ParseReference("https://a.test/docs/intro");
//   auto link = base::http::ParseReference("../api#top");
//   base::http::ResolveReference(*page, *link).String() == "https://a.test/api#top"
struct URIRef {
  std::string scheme;  // as written; empty for a relative reference
  bool hasAuthority = false;
  std::string authority;  // "[userinfo@]host[:port]" as written
  std::string path;       // as written, escapes kept
  bool hasQuery = false;
  std::string query;  // without the "?"
  bool hasFragment = false;
  std::string fragment;  // without the "#"

  bool hasUserinfo() const;
  std::string userinfo() const;
  // The authority without user information: "host[:port]".
  std::string hostport() const;
  // The host without port and brackets.
  std::string hostname() const;
  // The port as written, or empty.
  std::string port() const;
  // Recomposed (RFC 3986 section 5.3).
  std::string String() const;
};

// Splits a URI reference into its components. Fails on a space or control character, a
// malformed %XX escape, a scheme with characters a scheme cannot hold, or a port that is
// not a number.
Result<URIRef> ParseReference(std::string_view text);

// The target of `ref` seen from `base` (RFC 3986 section 5.2, strict), with dot segments
// removed. `base` should carry a scheme.
URIRef ResolveReference(const URIRef& base, const URIRef& ref);

// Decoded query parameters in their order.
class Query {
 public:
  // The first value of `key`, or empty.
  std::string Get(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string_view key, std::string_view value);
  void Set(std::string_view key, std::string_view value);
  // "a=1&b=x+y", keys in their order.
  std::string Encode() const;
  bool empty() const { return params_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> params_;
};

// Splits at "&", decodes keys and values ("+" is a space); pairs that do not decode are
// left out, as are pairs holding ";".
Query ParseQuery(std::string_view rawQuery);

// Escapes for a query component (space becomes "+").
std::string QueryEscape(std::string_view s);
// Escapes for one path segment ("/" becomes "%2F").
std::string PathEscape(std::string_view s);
// Decodes %XX escapes; fails on a malformed escape.
Result<std::string> PathUnescape(std::string_view s);
// Like PathUnescape and also turns "+" into a space.
Result<std::string> QueryUnescape(std::string_view s);

}  // namespace base::http

// Routing of requests by method and path pattern.
//
// A pattern is an optional method, a space, and a path: "GET /v1/nodes/{id}/assignment".
// A "{name}" segment matches one non-empty segment and the handler reads it with
// `r.PathValue("name")`; a last "{name...}" matches the rest of the path (possibly
// empty); a pattern ending in "/" matches every path below it; "{$}" after a final "/"
// matches that path only ("/{$}" is the root alone). Without a method a pattern matches
// every method; a GET pattern also answers HEAD.
//
// Among the patterns that match a request the most specific wins: segment by segment, a
// fixed segment beats "{name}", which beats "{name...}" and a trailing "/"; a pattern
// with a method beats one without. A path that matches nothing is answered 404 "404 page
// not found"; one that matches only patterns of other methods 405 with "Allow". A path
// that is not clean ("/a/../b", "//a") is redirected (301) to its clean form, and "/a"
// to "/a/" when only the subtree pattern "/a/" would serve it.
//
//   base::http::Mux mux;
//   mux.Handle("POST /v1/enroll", enroll);
//   mux.Handle("GET /v1/nodes/{id}/assignment", assignment);
//   base::http::Server srv(mux);
//
// Register every route before serving; copies of a Mux share its routes.
#pragma once

#include <memory>
#include <string_view>

#include "base/http/handler.h"

namespace base::http {

class Mux {
 public:
  Mux();

  // Adds a route. A malformed pattern, or one registered twice, is a programming error
  // and ends the process with a message.
  void Handle(std::string_view pattern, Handler handler);

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  void operator()(ResponseWriter& w, Request& r) const { ServeHTTP(w, r); }

  struct Routes;

 private:
  std::shared_ptr<Routes> routes_;
};

}  // namespace base::http

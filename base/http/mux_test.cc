/*
 * Checks routing by running one table of requests through a mux and comparing what a
 * ResponseRecorder kept: the status, the start of the body and one header field. Each handler
 * writes its own label and the path values it saw, so the body shows which route won and what it
 * captured. A second test registers bad patterns and expects the process to end with the matching
 * message.
 */
#include "base/http/mux.h"

#include <gtest/gtest.h>

namespace base::http {
namespace {

Handler named(std::string name) {
  return [name](ResponseWriter& w, Request& r) {
    std::string out = name;
    for (const char* key : {"id", "rest", "name"}) {
      // Empty values are left out, so "/files/" with an empty rest yields just "files".
      if (!r.PathValue(key).empty()) out += fmt::format(" {}={}", key, r.PathValue(key));
    }
    (void)w.Write(out);
  };
}

TEST(Mux, RoutingTable) {
  Mux mux;
  mux.Handle("GET /v1/nodes/{id}/assignment", named("assignment"));
  mux.Handle("POST /v1/nodes/{id}/instances", named("instances"));
  mux.Handle("GET /v1/nodes/{id}/key", named("key"));
  mux.Handle("POST /v1/nodes", named("register"));
  // Registered after the "{id}" pattern it must beat, so its case shows that order does not
  // decide.
  mux.Handle("GET /v1/nodes/self/key", named("self key"));
  mux.Handle("PUT /v1/catalog/{name}", named("put"));
  mux.Handle("DELETE /v1/catalog/{name}", named("delete"));
  mux.Handle("GET /files/{rest...}", named("files"));
  mux.Handle("/static/", named("static"));
  mux.Handle("GET /{$}", named("root"));
  mux.Handle("HEAD /v1/head", named("explicit head"));
  mux.Handle("GET /v1/head", named("get head"));
  mux.Handle("/any", named("any method"));
  mux.Handle("GET /any", named("get any"));

  struct Case {
    std::string method, target;
    int status;
    std::string body;     // prefix of the body
    std::string header;   // "Name: value" the answer must carry
  };
  std::vector<Case> cases = {
      {"GET", "/v1/nodes/abc/assignment", 200, "assignment id=abc", ""},
      {"HEAD", "/v1/nodes/abc/assignment", 200, "assignment", ""},
      {"POST", "/v1/nodes/abc/instances", 200, "instances id=abc", ""},
      {"GET", "/v1/nodes/self/key", 200, "self key", ""},  // a fixed segment beats {id}
      {"GET", "/v1/nodes/other/key", 200, "key id=other", ""},
      {"GET", "/v1/nodes/a%2Fb/key", 200, "key id=a/b", ""},  // an escaped slash stays in its segment
      {"GET", "/v1/nodes//key", 301, "", "Location: /v1/nodes/key"},
      {"PUT", "/v1/nodes", 405, "Method Not Allowed\n", "Allow: POST"},
      {"GET", "/v1/catalog/x", 405, "Method Not Allowed\n", "Allow: DELETE, PUT"},
      {"GET", "/v1/nodes/abc", 404, "404 page not found\n", "X-Content-Type-Options: nosniff"},
      {"GET", "/v1/nodes/abc/assignment/more", 404, "404 page not found\n", ""},
      {"GET", "/files/a/b%20c", 200, "files rest=a/b c", ""},
      {"GET", "/files/", 200, "files", ""},
      {"GET", "/files", 301, "", "Location: /files/"},
      {"POST", "/static/x/y", 200, "static", ""},
      {"GET", "/static", 301, "", "Location: /static/"},
      {"GET", "/", 200, "root", ""},
      {"GET", "/nothing", 404, "404 page not found\n", ""},
      {"GET", "/a/../v1/nodes/x/key?q=1", 301, "", "Location: /v1/nodes/x/key?q=1"},
      // A backslash would make "/\evil.com" a link to another site for a browser.
      {"GET", "//\\evil.com?to=\\x", 301, "<a href=\"/%5Cevil.com?to=%5Cx\">", "Location: /%5Cevil.com?to=%5Cx"},
      {"GET", "/a/../\"><b>&'", 301, "<a href=\"/%22%3E%3Cb%3E&amp;&#39;\">", "Location: /%22%3E%3Cb%3E&'"},
      {"HEAD", "/v1/head", 200, "explicit head", ""},
      {"GET", "/v1/head", 200, "get head", ""},
      {"GET", "/any", 200, "get any", ""},
      {"PATCH", "/any", 200, "any method", ""},
  };
  for (const Case& c : cases) {
    // A fresh request for each case, since ServeHTTP stores path values in it.
    auto r = NewRequest(c.method, c.target);
    ResponseRecorder w(r.get());
    mux.ServeHTTP(w, *r);
    EXPECT_EQ(w.status(), c.status) << c.method << " " << c.target;
    // Compares only as many bytes as expected, so an empty body in the table checks nothing, and
    // the HEAD case can name the label alone.
    EXPECT_EQ(w.body().substr(0, c.body.size()), c.body) << c.method << " " << c.target;
    if (!c.header.empty()) {
      // Cuts "Allow: POST" into "Allow" and "POST"; the 2 skips the colon and the space.
      size_t colon = c.header.find(": ");
      EXPECT_EQ(w.sentHeader().Get(c.header.substr(0, colon)), c.header.substr(colon + 2))
          << c.method << " " << c.target;
    }
  }
}

// EXPECT_DEATH runs its statement in a child process and matches the text against its stderr, so
// mux here still holds only "/x/{id}" for each check.
TEST(MuxDeathTest, BadPatternsEndTheProcess) {
  Mux mux;
  mux.Handle("GET /x/{id}", named("x"));
  EXPECT_DEATH(mux.Handle("GET /x/{other}", named("again")), "registered twice");
  // With no space in it the whole text is taken as the path, and that starts with "x".
  EXPECT_DEATH(mux.Handle("x/y", named("bad")), "must begin");
  EXPECT_DEATH(mux.Handle("/a/{rest...}/b", named("bad")), "not at the end");
  EXPECT_DEATH(mux.Handle("/a/{x}/{x}", named("bad")), "duplicate");
}

}  // namespace
}  // namespace base::http

// libFuzzer target for the mux's matching of request paths against a table of patterns of
// every kind: any method and target give an answer. A redirect names a clean path on this
// site (one "/", no backslash, no control character), and following redirects ends after
// at most two (the clean form, then the subtree's "/").
//
// Input: the method, a space, then the target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/http/mux.h"
#include "base/http/request.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace {

using base::http::Request;
using base::http::ResponseWriter;

base::http::Mux& table() {
  static base::http::Mux* mux = [] {
    auto* m = new base::http::Mux;
    auto h = [](ResponseWriter& w, Request& r) {
      for (const char* key : {"id", "rest", "name"}) (void)r.PathValue(key);
      (void)w.Write("ok");
    };
    for (const char* p : {"GET /v1/nodes/{id}/assignment", "POST /v1/nodes/{id}/instances", "GET /v1/nodes/{id}/key",
                          "POST /v1/nodes", "GET /v1/nodes/self/key", "PUT /v1/catalog/{name}",
                          "DELETE /v1/catalog/{name}", "GET /files/{rest...}", "/static/", "GET /{$}",
                          "HEAD /v1/head", "GET /v1/head", "/any", "GET /any", "/a/{id}/b/{rest...}",
                          "GET /x/{name}/{$}"}) {
      m->Handle(p, h);
    }
    return m;
  }();
  return *mux;
}

// Serves one request; the Location of a redirect, or empty.
std::string serve(const std::string& method, const std::string& target) {
  base::http::RequestParts parts;
  parts.method = method;
  parts.target = target;
  auto r = Request::New(std::move(parts));
  if (!r) return "";
  base::http::ResponseRecorder w(r->get());
  table().ServeHTTP(w, **r);
  if (w.status() != 301) return "";
  std::string loc = w.sentHeader().Get("Location");
  if (loc.empty() || loc[0] != '/' || loc.starts_with("//") || loc.find('\\') != std::string::npos) std::abort();
  for (unsigned char c : loc) {
    if (c < 0x20 || c == 0x7f) std::abort();
  }
  return loc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t sp = in.find(' ');
  std::string method(sp == std::string_view::npos ? "GET" : in.substr(0, sp));
  std::string target(sp == std::string_view::npos ? in : in.substr(sp + 1));
  for (int hops = 0; !target.empty(); ++hops) {
    if (hops > 2) std::abort();
    target = serve(method, target);
  }
  return 0;
}

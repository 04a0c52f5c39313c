// libFuzzer target for the URL, reference and query parsers: any bytes give a value or an
// error. A parsed URL writes out as text that parses back to the same URL; escaping and
// unescaping are inverse; a query re-encoded reads back the same. The input, cut at its
// first line feed, is also a reference resolved against another.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/http/url.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace {

bool sameURL(const base::http::URL& a, const base::http::URL& b) {
  return a.scheme == b.scheme && a.host == b.host && a.path == b.path && a.rawQuery == b.rawQuery;
}

void reference(std::string_view baseText, std::string_view refText) {
  auto b = base::http::ParseReference(baseText);
  auto r = base::http::ParseReference(refText);
  if (!b || !r) return;
  (void)b->userinfo(), (void)b->hostport(), (void)b->hostname(), (void)b->port(), (void)b->String();
  base::http::URIRef to = base::http::ResolveReference(*b, *r);
  (void)to.String();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto u = base::http::ParseURL(in)) {
    (void)u->hostname(), (void)u->port(), (void)u->portOrDefault(), (void)u->requestURI();
    auto back = base::http::ParseURL(u->String());
    if (!back || !sameURL(*u, *back)) std::abort();
    base::http::Query q = base::http::ParseQuery(u->rawQuery);
    (void)q.Get("a"), (void)q.Values("a"), (void)q.Has("b");
  }
  base::http::Query q = base::http::ParseQuery(in);
  const std::string enc = q.Encode();
  if (base::http::ParseQuery(enc).Encode() != enc) std::abort();
  if (auto s = base::http::QueryUnescape(base::http::QueryEscape(in)); !s || *s != in) std::abort();
  if (auto s = base::http::PathUnescape(base::http::PathEscape(in)); !s || *s != in) std::abort();
  (void)base::http::PathUnescape(in);
  const size_t nl = in.find('\n');
  if (nl == std::string_view::npos) {
    reference("https://a.test/docs/intro?x#y", in);
  } else {
    reference(in.substr(0, nl), in.substr(nl + 1));
  }
  return 0;
}

/*
 * Turns route patterns into lists of segments and picks, for each request, the most specific route
 * that fits. Registration parses a pattern, ends the process if it is malformed or its shape is
 * taken, and appends it to the shared table. Serving redirects an unclean path (except for
 * CONNECT), then splits and decodes it, scans the whole table, and ends in the route's handler, a
 * redirect to the subtree's slash, a 405 or a 404. Paths are split before decoding, so an escaped
 * slash does not separate segments. The table has no lock, so registration must be over before
 * serving starts.
 */
#include "base/http/mux.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "base/http/url.h"

namespace base::http {
namespace {

// Multi stands for both a trailing "/" and "{name...}"; only the latter carries a name. End is
// "{$}".
enum class SegKind { Literal, Wild, Multi, End };

struct Segment {
  SegKind kind;
  std::string text;  // the literal, or the wildcard's name (empty for a trailing "/")
};

struct Route {
  std::string pattern;
  std::string method;  // empty: every method
  std::vector<Segment> segs;
  Handler handler;
};

// Prints with explicit lengths because a string_view need not end in a NUL. It never returns, so
// parsing code after a call can rely on the check.
[[noreturn]] void badPattern(std::string_view pattern, std::string_view why) {
  std::fprintf(stderr, "http: bad route pattern \"%.*s\": %.*s\n", int(pattern.size()), pattern.data(), int(why.size()),
               why.data());
  std::abort();
}

bool validName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// For example "GET /a/{id}/" gives the method "GET" and the segments Literal "a", Wild "id" and
// Multi with no name.
Route parsePattern(std::string_view pattern) {
  Route r;
  r.pattern = std::string(pattern);
  std::string_view rest = pattern;
  size_t space = rest.find_first_of(" \t");
  if (space != std::string_view::npos) {
    r.method = std::string(rest.substr(0, space));
    rest = rest.substr(space);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (r.method.empty()) badPattern(pattern, "empty method");
  }
  if (rest.empty() || rest.front() != '/') badPattern(pattern, "path must begin with \"/\"");
  rest.remove_prefix(1);
  std::set<std::string> names;
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (seg.empty()) {
      if (!last) badPattern(pattern, "empty segment");
      r.segs.push_back({SegKind::Multi, ""});  // trailing "/": the whole subtree
      break;
    }
    if (seg.front() == '{') {
      if (seg.back() != '}') badPattern(pattern, "bad wildcard segment");
      // seg has at least two characters here: a lone "{" fails the test for "}" above. So the
      // subtraction cannot wrap, and "{}" gives an empty name that validName refuses.
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name == "$") {
        if (!last) badPattern(pattern, "{$} not at the end");
        r.segs.push_back({SegKind::End, ""});
        break;
      }
      // A bare "..." is not taken as multi; it stays whole and fails validName on its dots.
      bool multi = name.size() > 3 && name.substr(name.size() - 3) == "...";
      if (multi) name.remove_suffix(3);
      if (!validName(name)) badPattern(pattern, "bad wildcard name");
      if (!names.insert(std::string(name)).second) badPattern(pattern, "duplicate wildcard name");
      if (multi && !last) badPattern(pattern, "{...} wildcard not at the end");
      r.segs.push_back({multi ? SegKind::Multi : SegKind::Wild, std::string(name)});
    } else {
      if (seg.find('{') != std::string_view::npos || seg.find('}') != std::string_view::npos) {
        badPattern(pattern, "bad wildcard segment");
      }
      // Literals are decoded once here because matchPath compares them with decoded request
      // segments.
      auto lit = PathUnescape(seg);
      if (!lit) badPattern(pattern, "bad escape");
      r.segs.push_back({SegKind::Literal, *lit});
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  return r;
}

// The request path's segments, each decoded; a trailing "/" gives a last empty segment.
std::vector<std::string> splitPath(std::string_view raw, bool& ok) {
  std::vector<std::string> out;
  ok = true;
  if (raw.empty() || raw.front() != '/') {
    ok = false;
    return out;
  }
  raw.remove_prefix(1);
  for (;;) {
    size_t slash = raw.find('/');
    auto seg = PathUnescape(raw.substr(0, slash));
    if (!seg) ok = false;
    // A segment that cannot be decoded leaves an empty placeholder; the caller must test ok before
    // using the list.
    out.push_back(seg ? *seg : std::string());
    if (slash == std::string_view::npos) break;
    raw = raw.substr(slash + 1);
  }
  return out;
}

struct Match {
  // Points into the table's vector, so it holds only as long as no route is added.
  const Route* route = nullptr;
  std::vector<std::pair<std::string, std::string>> values;
};

// Walks the pattern with k and the request with i, which step together until a Multi or End
// settles the result. values may be partly filled when this returns false, so it counts only after
// true.
bool matchPath(const Route& r, const std::vector<std::string>& segs, std::string_view rawPath,
               std::vector<std::pair<std::string, std::string>>& values) {
  values.clear();
  size_t i = 0;
  for (size_t k = 0; k < r.segs.size(); k++) {
    const Segment& s = r.segs[k];
    switch (s.kind) {
      case SegKind::Literal:
        if (i >= segs.size() || segs[i] != s.text) return false;
        i++;
        break;
      case SegKind::Wild:
        if (i >= segs.size() || segs[i].empty()) return false;
        values.emplace_back(s.text, segs[i]);
        i++;
        break;
      case SegKind::End:
        // "/a/{$}": the path has exactly one more, empty, segment.
        return i + 1 == segs.size() && segs[i].empty();
      case SegKind::Multi: {
        // Needs one more segment, even an empty one: "/files/" splits into "files" and "" and fits
        // "/files/{rest...}", while "/files" does not.
        if (i >= segs.size()) return false;
        if (!s.text.empty()) {
          // The rest of the path, decoded, from segment i on.
          std::string_view rest = rawPath.substr(1);
          // Skips i raw segments: for "/files/a/b%20c" and i = 1, "files/" is cut off and
          // "a/b%20c" decodes to "a/b c".
          for (size_t n = 0; n < i; n++) rest = rest.substr(rest.find('/') + 1);
          auto v = PathUnescape(rest);
          values.emplace_back(s.text, v ? *v : std::string(rest));
        }
        return true;
      }
    }
  }
  return i == segs.size();
}

// Literal and End can share a rank since they cannot fit the same segment: End needs an empty one,
// and a literal is never empty.
int rank(SegKind k) {
  switch (k) {
    case SegKind::Literal: return 3;
    case SegKind::End: return 3;
    case SegKind::Wild: return 2;
    case SegKind::Multi: return 1;
  }
  return 0;
}

// True when a is more specific than b (both match the same request).
bool moreSpecific(const Route& a, const Route& b, std::string_view method) {
  size_t n = std::min(a.segs.size(), b.segs.size());
  for (size_t i = 0; i < n; i++) {
    int ra = rank(a.segs[i].kind), rb = rank(b.segs[i].kind);
    // The first differing position decides: for "/v1/nodes/self/key", the literal "self" (3) beats
    // "{id}" (2) whatever follows.
    if (ra != rb) return ra > rb;
  }
  if (a.segs.size() != b.segs.size()) return a.segs.size() > b.segs.size();
  auto methodRank = [&](const Route& r) {
    if (r.method.empty()) return 0;
    return r.method == method ? 2 : 1;  // "HEAD /x" beats "GET /x" for HEAD
  };
  return methodRank(a) > methodRank(b);
}

bool methodMatches(const Route& r, std::string_view method) {
  return r.method.empty() || r.method == method || (method == "HEAD" && r.method == "GET");
}

// Wildcard names are left out, so "GET /x/{id}" and "GET /x/{other}" both give "GET /Lx/W" and
// count as the same route.
std::string shape(const Route& r) {
  std::string s = r.method + " ";
  for (const Segment& seg : r.segs) {
    switch (seg.kind) {
      case SegKind::Literal: s += "/L" + seg.text; break;
      case SegKind::Wild: s += "/W"; break;
      case SegKind::Multi: s += "/M"; break;
      case SegKind::End: s += "/E"; break;
    }
  }
  return s;
}

// path.Clean of a request path, keeping a trailing slash.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  std::string_view rest = p;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  std::string out;
  for (auto seg : parts) out.append("/").append(seg);
  if (out.empty()) out.push_back('/');
  // A final "." or ".." names a directory, so "/a/b/.." becomes "/a/" rather than "/a". The root
  // already ends in its slash and gets no second one.
  bool trailing = p.back() == '/' || (p.size() >= 2 && p.substr(p.size() - 2) == "/.") ||
                  (p.size() >= 3 && p.substr(p.size() - 3) == "/..");
  if (trailing && out != "/") out.push_back('/');
  return out;
}

// The target as sent may hold bytes that are not URL text. In a Location they are
// escaped, a backslash above all: browsers read it as "/", so "/\evil.com" would send the
// caller to another site. Escapes already in the target are kept as they are.
std::string locationText(std::string_view to) {
  // "%" passes so existing escapes are not escaped twice, and "?" passes because redirect hands
  // over path and query together.
  static constexpr std::string_view kPlain = "-._~!$&'()*+,;=:@/?%";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : to) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || kPlain.find(ch) != kPlain.npos) {
      out.push_back(ch);
    } else {
      // A backslash, 0x5C, gives 5 and 12 and so "%5C".
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string htmlText(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void redirect(ResponseWriter& w, const Request& r, const std::string& path) {
  std::string to = path;
  if (!r.rawQuery().empty()) to += "?" + r.rawQuery();
  to = locationText(to);
  w.header().Set("Location", to);
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  // locationText leaves "&" and "'" alone, so the link is escaped again for the HTML attribute.
  if (r.method() == "GET") (void)w.Write("<a href=\"" + htmlText(to) + "\">Moved Permanently</a>.\n\n");
}

}  // namespace

struct Mux::Routes {
  std::vector<Route> routes;
  std::set<std::string> shapes;

  // The best route for method and path, and the methods of the routes that match the
  // path only.
  Match find(std::string_view method, const std::vector<std::string>& segs, std::string_view rawPath,
             std::set<std::string>* allowed) const {
    Match best;
    std::vector<std::pair<std::string, std::string>> values;
    for (const Route& r : routes) {
      if (!matchPath(r, segs, rawPath, values)) continue;
      if (!methodMatches(r, method)) {
        if (allowed) {
          allowed->insert(r.method);
          if (r.method == "GET") allowed->insert("HEAD");
        }
        continue;
      }
      if (best.route == nullptr || moreSpecific(r, *best.route, method)) {
        best.route = &r;
        best.values = values;
      }
    }
    return best;
  }
};

Mux::Mux() : routes_(std::make_shared<Routes>()) {}

void Mux::Handle(std::string_view pattern, Handler handler) {
  Route r = parsePattern(pattern);
  if (!handler) badPattern(pattern, "no handler");
  if (!routes_->shapes.insert(shape(r)).second) badPattern(pattern, "registered twice");
  r.handler = std::move(handler);
  routes_->routes.push_back(std::move(r));
}

void Mux::ServeHTTP(ResponseWriter& w, Request& r) const {
  const std::string& raw = r.rawPath();
  if (r.method() != "CONNECT") {
    std::string clean = cleanPath(raw);
    if (clean != raw) return redirect(w, r, clean);
  }
  bool ok = true;
  std::vector<std::string> segs = splitPath(raw, ok);
  if (!ok) return WriteError(w, "404 page not found", 404);

  std::set<std::string> allowed;
  Match m = routes_->find(r.method(), segs, raw, &allowed);
  if (m.route == nullptr && (raw.empty() || raw.back() != '/')) {
    // "/a" when "/a/" would serve it: send the caller there.
    std::vector<std::string> withSlash = segs;
    withSlash.push_back("");
    // Passes no set, so methods that fit only the path with the slash stay out of the Allow list
    // for this one.
    Match sub = routes_->find(r.method(), withSlash, raw + "/", nullptr);
    // Equal sizes mean the subtree starts at exactly this path. A "{$}" pattern earns no redirect:
    // "/x/n" is not sent to "/x/n/" for "/x/{name}/{$}".
    if (sub.route != nullptr && !sub.route->segs.empty() && sub.route->segs.back().kind == SegKind::Multi &&
        sub.route->segs.size() == withSlash.size()) {
      return redirect(w, r, raw + "/");
    }
  }
  if (m.route == nullptr) {
    if (!allowed.empty()) {
      std::string list;
      // The set is sorted, so the list does not depend on the order of registration.
      for (const std::string& meth : allowed) list += (list.empty() ? "" : ", ") + meth;
      w.header().Set("Allow", list);
      return WriteError(w, "Method Not Allowed", 405);
    }
    return WriteError(w, "404 page not found", 404);
  }
  // Must come before the handler, which reads them from the request.
  for (auto& [name, value] : m.values) r.SetPathValue(name, std::move(value));
  m.route->handler(w, r);
}

}  // namespace base::http

/*
 * Splits addresses into parts, puts them together again and escapes their text. ParseURL insists
 * on a scheme and a host and decodes the path. ParseReference keeps components as written, with
 * flags that tell an empty query or fragment from an absent one, and ResolveReference combines two
 * of its results. URIRef takes host and port apart by borrowing URL's methods. Query keeps decoded
 * pairs in a list, so order and repeated keys survive, and Encode escapes them anew.
 */
#include "base/http/url.h"

#include <cctype>

namespace base::http {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns each escape into one byte: "%41" gives 4 * 16 + 1 = 65, an "A". An escape cut short, such
// as "%4" at the end, leaves a digit at -1 and fails the whole call. The result may hold any byte,
// zero included.
Result<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Errorf("invalid URL escape {:?}", std::string(s.substr(i, 3)));
      out.push_back(char(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// In a query "a b/c" becomes "a+b%2Fc", in a path segment "a%20b%2Fc". The path form also leaves
// signs such as ":" and "=" as they are.
std::string escape(std::string_view s, bool query) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Taking the bytes as unsigned keeps c >> 4 within 0 to 15; a negative char would index outside
  // kHex.
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out.push_back(char(c));
    } else if (query && c == ' ') {
      out.push_back('+');
    } else if (!query && (c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$' || c == ',' ||
                          c == ';' || c == '!' || c == '*' || c == '\'' || c == '(' || c == ')')) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

Result<std::string> PathUnescape(std::string_view s) { return unescape(s, false); }
Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, true); }
std::string QueryEscape(std::string_view s) { return escape(s, true); }
std::string PathEscape(std::string_view s) { return escape(s, false); }

// In "[::1]:8080" the bracket closes at index 4, so the three characters from index 1 give "::1".
// Without brackets the name ends at the last colon, or at the end when there is none.
std::string URL::hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::port() const {
  std::string_view h = host;
  size_t start = 0;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return "";
    // The search starts past the bracket, so the colons inside an IPv6 address are not taken for
    // the one before the port.
    start = close + 1;
  }
  size_t colon = h.find(':', start);
  return colon == std::string_view::npos ? "" : std::string(h.substr(colon + 1));
}

std::string URL::portOrDefault() const {
  std::string p = port();
  if (!p.empty()) return p;
  return scheme == "https" ? "443" : "80";
}

std::string URL::requestURI() const {
  std::string out = rawPath.empty() ? "/" : rawPath;
  if (!rawQuery.empty()) out += "?" + rawQuery;
  return out;
}

std::string URL::String() const {
  std::string out = scheme + "://" + host + rawPath;
  if (!rawQuery.empty()) out += "?" + rawQuery;
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  URL u;
  size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return Errorf("parse {:?}: missing scheme", std::string(text));
  for (char c : text.substr(0, colon)) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
      return Errorf("parse {:?}: bad scheme", std::string(text));
    }
    u.scheme.push_back(char(std::tolower(static_cast<unsigned char>(c))));
  }
  std::string_view rest = text.substr(colon + 3);
  // Cut off before the end of the host is looked for, so a "#" directly after the host does not
  // become part of it.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t end = rest.find_first_of("/?");
  u.host = std::string(rest.substr(0, end));
  if (u.host.find('@') != std::string::npos) return Errorf("parse {:?}: user information is not supported", std::string(text));
  if (u.host.empty()) return Errorf("parse {:?}: missing host", std::string(text));
  for (char c : u.host) {
    if (c <= ' ' || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
        c == '|' || c == '}') {
      return Errorf("parse {:?}: invalid character in host", std::string(text));
    }
  }
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  size_t q = rest.find('?');
  u.rawPath = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) u.rawQuery = std::string(rest.substr(q + 1));
  for (char c : rest) {
    if (c <= ' ' || c == 0x7f) return Errorf("parse {:?}: invalid character in URL", std::string(text));
  }
  // Decoding doubles as the check of the path's escapes. The query stays raw here, and ParseQuery
  // decodes it.
  auto path = PathUnescape(u.rawPath);
  if (!path) return Errorf("parse {:?}: {}", std::string(text), path.error().message());
  u.path = std::move(*path);
  return u;
}

std::string Query::Get(std::string_view key) const {
  for (const auto& [k, v] : params_) {
    if (k == key) return v;
  }
  return "";
}

std::vector<std::string> Query::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : params_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

bool Query::Has(std::string_view key) const {
  for (const auto& [k, v] : params_) {
    if (k == key) return true;
  }
  return false;
}

void Query::Add(std::string_view key, std::string_view value) { params_.emplace_back(std::string(key), std::string(value)); }

// The first pair with the key keeps its place and takes the new value, and later ones are dropped:
// a=1, b=2, a=3 with a set to 9 becomes a=9, b=2. A new key goes to the end.
void Query::Set(std::string_view key, std::string_view value) {
  std::vector<std::pair<std::string, std::string>> kept;
  bool placed = false;
  for (auto& p : params_) {
    if (p.first != key) {
      kept.push_back(std::move(p));
    } else if (!placed) {
      kept.emplace_back(std::string(key), std::string(value));
      placed = true;
    }
  }
  if (!placed) kept.emplace_back(std::string(key), std::string(value));
  params_ = std::move(kept);
}

std::string Query::Encode() const {
  std::string out;
  for (const auto& [k, v] : params_) {
    // Even a pair with empty key and value adds "=", so out is empty only before the first pair.
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

Query ParseQuery(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first "=" splits: "a=1=2" gives a the value "1=2", and "a" alone gives it an empty
    // value.
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    q.Add(*key, *value);
  }
  return q;
}

}  // namespace base::http

namespace base::http {
namespace {

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  // For "/docs/../api" the first pass moves "/docs" to out, the next meets "/../", takes "/docs"
  // off again and leaves "/api", which is then copied. Each pass shortens the input or turns "/."
  // into "/", so the loop ends.
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops the last segment together with its slash. When out is already empty it stays so, and
      // a surplus ".." cannot climb above the root.
      size_t slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Looking past a leading slash moves a segment over with the slash before it and stops at
      // the next one.
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      out.append(in.substr(0, next));
      in = next == std::string_view::npos ? std::string_view() : in.substr(next);
    }
  }
  return out;
}

bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

}  // namespace

bool URIRef::hasUserinfo() const { return hasAuthority && authority.find('@') != std::string::npos; }

std::string URIRef::userinfo() const {
  // The last "@" divides: "u@x@h" gives "u@x" here and "h" in hostport.
  size_t at = authority.rfind('@');
  return at == std::string::npos ? "" : authority.substr(0, at);
}

std::string URIRef::hostport() const {
  size_t at = authority.rfind('@');
  return at == std::string::npos ? authority : authority.substr(at + 1);
}

std::string URIRef::hostname() const {
  URL u;
  u.host = hostport();
  return u.hostname();
}
std::string URIRef::port() const {
  URL u;
  u.host = hostport();
  return u.port();
}

std::string URIRef::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (hasAuthority) out += "//" + authority;
  out += path;
  if (hasQuery) out += "?" + query;
  if (hasFragment) out += "#" + fragment;
  return out;
}

Result<URIRef> ParseReference(std::string_view text) {
  auto bad = [&](std::string_view why) { return Errorf("parse {:?}: {}", std::string(text), why); };
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return bad("invalid character in URL");
  }
  if (!validEscapes(text)) return bad("invalid URL escape");
  URIRef u;
  std::string_view rest = text;
  // A scheme is letters first, then letters, digits, "+", "-", "."; a colon after anything
  // else (a path segment "a/b:c", or "./x:y") is part of the path.
  size_t colon = rest.find(':');
  // npos is the largest size_t, so the colon also ends a scheme when no "/", "?" or "#" follows,
  // as in "mailto:x@y".
  if (colon != std::string_view::npos && colon < rest.find_first_of("/?#")) {
    std::string_view scheme = rest.substr(0, colon);
    bool ok = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]));
    for (char c : scheme) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    if (!ok) return bad("bad scheme");
    u.scheme = std::string(scheme);
    rest.remove_prefix(colon + 1);
  }
  // The fragment is cut first because a "?" after "#" belongs to it. The query goes next, since a
  // "/" inside it must not be taken for the end of the authority.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find('/');
    u.hasAuthority = true;
    u.authority = std::string(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    std::string hp = u.hostport();
    if (!hp.empty() && hp[0] == '[' && hp.find(']') == std::string::npos) return bad("bad host");
    // An empty port, as in "h:", passes. An IPv6 address without brackets does not: for "::1"
    // port() returns ":1", and the colon is no digit.
    for (char c : u.port()) {
      if (c < '0' || c > '9') return bad("bad port");
    }
  }
  u.path = std::string(rest);
  return u;
}

// The cases run from the reference that states most itself to the one that takes most from base.
// The fragment comes from ref in each case, never from base.
URIRef ResolveReference(const URIRef& base, const URIRef& ref) {
  URIRef t;
  if (!ref.scheme.empty()) {
    t = ref;
    t.path = removeDotSegments(ref.path);
    return t;
  }
  t.scheme = base.scheme;
  t.hasFragment = ref.hasFragment;
  t.fragment = ref.fragment;
  if (ref.hasAuthority) {
    t.hasAuthority = true;
    t.authority = ref.authority;
    t.path = removeDotSegments(ref.path);
    t.hasQuery = ref.hasQuery;
    t.query = ref.query;
    return t;
  }
  t.hasAuthority = base.hasAuthority;
  t.authority = base.authority;
  if (ref.path.empty()) {
    t.path = base.path;
    // "?x" keeps the base path and replaces the query; an empty reference keeps both.
    t.hasQuery = ref.hasQuery || base.hasQuery;
    t.query = ref.hasQuery ? ref.query : base.query;
    return t;
  }
  if (ref.path[0] == '/') {
    t.path = removeDotSegments(ref.path);
  } else if (base.hasAuthority && base.path.empty()) {
    t.path = removeDotSegments("/" + ref.path);
  } else {
    // What follows the last slash of the base path gives way: "/docs/intro" with "../api" makes
    // "/docs/../api", which is reduced to "/api".
    size_t slash = base.path.rfind('/');
    t.path = removeDotSegments((slash == std::string::npos ? "" : base.path.substr(0, slash + 1)) + ref.path);
  }
  t.hasQuery = ref.hasQuery;
  t.query = ref.query;
  return t;
}

}  // namespace base::http

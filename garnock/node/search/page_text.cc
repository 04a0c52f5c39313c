/*
 * Turns markup and links from result pages into plain text, checked web addresses and comparison
 * keys. parseWebURL splits an address into a webURL and rejects malformed ones; httpURL and
 * normURL both build on it, one to write the link out again, the other to derive a key. The text
 * helpers all walk UTF-8 by the length of the sequence at hand and step over an invalid byte as a
 * unit of one, so no input can stall them. Nothing here keeps state between calls.
 */
#include "garnock/node/search/page_text.h"

#include <algorithm>
#include <cstdint>

#include <re2/re2.h>

#include "base/html_text.h"
#include "base/http/url.h"
#include "base/strings.h"

namespace garnock {
namespace {

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ctl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// Each "%" needs two hex digits after it: "%41" passes, while "%4" at the end of the text and
// "%zz" fail.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || hexVal(s[i + 1]) < 0 || hexVal(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

// Splits off the port, then checks both halves. "[::1]:80" gives the name "::1" and the port
// ":80"; without brackets the last colon divides them. An empty host passes, and so does a colon
// with no digits after it.
bool validHost(std::string_view h) {
  if (!validEscapes(h)) return false;
  std::string_view name = h, port;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return false;
    port = h.substr(close + 1);
    if (!port.empty() && port[0] != ':') return false;
    name = h.substr(1, close - 1);
  } else if (size_t colon = h.rfind(':'); colon != std::string_view::npos) {
    port = h.substr(colon);
    name = h.substr(0, colon);
  }
  if (!port.empty()) {
    for (char c : port.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes of non-ASCII characters are let through as they stand, so international host names
    // parse.
    if (u >= 0x80 || isAlnum(c)) continue;
    if (std::string_view("-._~!$&'()*+,;=:%").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Path bytes written as they stand in an address; the rest is escaped.
bool pathSafe(char c) { return isAlnum(c) || std::string_view("-._~!$&'()*+,;=:@/%").find(c) != std::string_view::npos; }

}  // namespace

std::string utf8Of(uint32_t c) {
  std::string out;
  base::AppendUTF8(out, char32_t(c));
  return out;
}

// `i` must lie inside `s`. `len` is set whether or not the answer is true, and is at least 1,
// because callers use it to step to the next character.
bool isSpaceAt(std::string_view s, size_t i, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
  if (c < 0x80) return false;
  len = base::ValidUTF8Length(s.substr(i));
  if (len == 0) {
    len = 1;
    return false;
  }
  uint32_t cp = 0;
  // Rebuilds the code point from its payload bits: E3 80 80 gives 3 << 12, which is U+3000.
  // Four-byte sequences are turned down at once, since no code point in the list below needs one.
  if (len == 2) cp = (c & 0x1F) << 6 | (s[i + 1] & 0x3F);
  else if (len == 3) cp = (c & 0x0F) << 12 | (s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F);
  else return false;
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::string_view trimUnicodeSpace(std::string_view s) {
  size_t start = 0, len = 0;
  while (start < s.size() && isSpaceAt(s, start, len)) start += len;
  size_t end = start;
  // Scans forward and moves `end` past each character that is not a space, so spaces inside the
  // text stay and those after the last such character fall away.
  for (size_t i = start; i < s.size(); i += len) {
    if (!isSpaceAt(s, i, len)) end = i + len;
  }
  return s.substr(start, end - start);
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  // An invalid byte reports length 0; the minimum of 1 keeps the loop moving.
  for (size_t i = 0; i < s.size(); ++n) i += std::max<size_t>(1, base::ValidUTF8Length(s.substr(i)));
  return n;
}

std::string_view firstCodePoints(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += std::max<size_t>(1, base::ValidUTF8Length(s.substr(i)));
  return s.substr(0, i);
}

// Tags are removed before references are decoded, so "&lt;b&gt;" survives as the visible text
// "<b>" instead of being taken for a tag.
std::string textOf(std::string_view markup) {
  static const RE2 tag("(?s)<[^>]*>");
  std::string plain(markup);
  RE2::GlobalReplace(&plain, tag, "");
  std::string text = base::DecodeHTMLEntities(plain), out;
  size_t len = 0;
  bool gap = false;
  for (size_t i = 0; i < text.size(); i += len) {
    if (isSpaceAt(text, i, len)) {
      gap = true;
      continue;
    }
    // The space is written only when another character follows and something came before it, which
    // folds runs and trims both ends in a single pass.
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out.append(text, i, len);
  }
  return out;
}

// On failure `out` may be partly filled, so callers must use it only after a true result.
bool parseWebURL(std::string_view s, webURL& out) {
  out = webURL{};
  for (char c : s) {
    if (ctl(c)) return false;
  }
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !((s[0] | 0x20) >= 'a' && (s[0] | 0x20) <= 'z')) return false;
  for (char c : s.substr(0, colon)) {
    if (!isAlnum(c) && c != '+' && c != '-' && c != '.') return false;
    out.scheme += char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  std::string_view rest = s.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  // The fragment is cut off first, then the query, then the path. A "?" after "#" thus stays in
  // the fragment, and a "/" inside the query does not start a path.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    out.hasFragment = true;
    out.fragment = rest.substr(hash + 1);
    if (!validEscapes(out.fragment)) return false;
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    out.hasQuery = true;
    out.rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  out.rawPath = slash == std::string_view::npos ? "" : rest.substr(slash);
  // The last "@" divides, so an earlier one belongs to the user info.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out.userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  out.host = authority;
  if (!validHost(out.host)) return false;
  auto path = base::http::PathUnescape(out.rawPath);
  if (!path) return false;
  out.path = *path;
  return true;
}

std::string webURL::hostname() const {
  std::string_view h = host;
  // Relies on validHost having found the closing bracket when the address was parsed.
  if (!h.empty() && h[0] == '[') return std::string(h.substr(1, h.find(']') - 1));
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos) return std::string(h.substr(0, colon));
  return std::string(h);
}

std::string webURL::String() const {
  std::string out = scheme + "://";
  if (!userinfo.empty()) out += userinfo + "@";
  out += host;
  for (char c : rawPath) {
    // "%" counts as safe because parsing has already checked the escapes; "/a%20b" is therefore
    // not escaped twice, while "/a b" becomes "/a%20b".
    if (pathSafe(c)) {
      out += c;
    } else {
      static const char* hex = "0123456789ABCDEF";
      out += '%';
      out += hex[static_cast<unsigned char>(c) >> 4];
      out += hex[static_cast<unsigned char>(c) & 15];
    }
  }
  if (hasQuery) out += "?" + rawQuery;
  if (hasFragment) out += "#" + fragment;
  return out;
}

std::string httpURL(std::string_view raw) {
  webURL u;
  // References are decoded first, so the scheme test sees the real address and "&amp;" in a query
  // becomes "&".
  if (!parseWebURL(base::DecodeHTMLEntities(raw), u)) return "";
  if (u.scheme != "http" && u.scheme != "https") return "";
  return u.String();
}

std::string normURL(std::string_view s) {
  webURL u;
  if (!parseWebURL(s, u)) return std::string(s);
  std::string host = u.host;
  if (host.starts_with("www.")) host.erase(0, 4);
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  }
  std::string_view path = u.path;
  while (path.ends_with('/')) path.remove_suffix(1);
  return host + std::string(path) + "?" + u.rawQuery;
}

}  // namespace garnock

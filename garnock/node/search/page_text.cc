#include "garnock/node/search/page_text.h"

#include <algorithm>
#include <cstdint>

#include <re2/re2.h>

#include "base/http/url.h"
#include "base/strings.h"
#include "garnock/node/search/html_entities.h"

namespace garnock {
namespace {

void appendUTF8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | c >> 6);
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | c >> 12);
    out += char(0x80 | (c >> 6 & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | c >> 18);
    out += char(0x80 | (c >> 12 & 0x3F));
    out += char(0x80 | (c >> 6 & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// What 0x80-0x9F stand for: the page was Windows-1252.
constexpr uint16_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const htmlEntity* findEntity(std::string_view name) {
  const htmlEntity* end = kHTMLEntities + kHTMLEntityCount;
  const htmlEntity* it =
      std::lower_bound(kHTMLEntities, end, name, [](const htmlEntity& e, std::string_view n) { return e.name < n; });
  return it != end && it->name == name ? it : nullptr;
}

// Decodes one reference at s[i] == '&'; returns the bytes consumed, 0 when none matched.
size_t decodeOne(std::string_view s, size_t i, std::string& out) {
  size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    j++;
    bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (hex) j++;
    uint32_t x = 0;
    size_t digits = 0;
    for (; j < s.size(); ++j, ++digits) {
      int d = hex ? hexVal(s[j]) : (s[j] >= '0' && s[j] <= '9' ? s[j] - '0' : -1);
      if (d < 0) break;
      x = std::min<uint32_t>(0x110000, x * (hex ? 16 : 10) + uint32_t(d));
    }
    if (digits == 0) return 0;
    if (j < s.size() && s[j] == ';') j++;
    if (x >= 0x80 && x <= 0x9F) x = kWindows1252[x - 0x80];
    else if (x == 0 || (x >= 0xD800 && x <= 0xDFFF) || x > 0x10FFFF) x = 0xFFFD;
    appendUTF8(out, x);
    return j - i;
  }
  size_t k = j;
  while (k < s.size() && k - j < 40 && isAlnum(s[k])) k++;
  if (k == j) return 0;
  if (k < s.size() && s[k] == ';') {
    if (const htmlEntity* e = findEntity(s.substr(j, k + 1 - j))) {
      out += e->value;
      return k + 1 - i;
    }
  }
  // The longest legacy name without ";" that starts the run.
  for (size_t n = std::min<size_t>(k - j, 6); n >= 2; --n) {
    if (const htmlEntity* e = findEntity(s.substr(j, n))) {
      out += e->value;
      return 1 + n;
    }
  }
  return 0;
}

bool ctl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || hexVal(s[i + 1]) < 0 || hexVal(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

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
  appendUTF8(out, c);
  return out;
}

std::string decodeEntities(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      if (size_t n = decodeOne(s, i, out)) {
        i += n;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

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
  for (size_t i = start; i < s.size(); i += len) {
    if (!isSpaceAt(s, i, len)) end = i + len;
  }
  return s.substr(start, end - start);
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += std::max<size_t>(1, base::ValidUTF8Length(s.substr(i)));
  return n;
}

std::string_view firstCodePoints(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += std::max<size_t>(1, base::ValidUTF8Length(s.substr(i)));
  return s.substr(0, i);
}

std::string textOf(std::string_view markup) {
  static const RE2 tag("(?s)<[^>]*>");
  std::string plain(markup);
  RE2::GlobalReplace(&plain, tag, "");
  std::string text = decodeEntities(plain), out;
  size_t len = 0;
  bool gap = false;
  for (size_t i = 0; i < text.size(); i += len) {
    if (isSpaceAt(text, i, len)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out.append(text, i, len);
  }
  return out;
}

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
  if (!h.empty() && h[0] == '[') return std::string(h.substr(1, h.find(']') - 1));
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos) return std::string(h.substr(0, colon));
  return std::string(h);
}

std::string webURL::String() const {
  std::string out = scheme + "://";
  if (!userinfo.empty()) out += userinfo + "@";
  out += host;
  for (char c : rawPath) {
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
  if (!parseWebURL(decodeEntities(raw), u)) return "";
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

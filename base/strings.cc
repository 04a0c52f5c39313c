/*
 * Trims, splits and repairs text held in string views. TrimSpace and Split return views into the
 * caller's bytes, so that storage must outlive the results; the two repair functions build new
 * strings. Both walk the input with ValidUTF8Length, which decides how many bytes to copy or that
 * one byte is bad.
 */
#include "base/strings.h"

namespace base {
namespace {
// A fixed ASCII set that ignores the locale; bytes from 0x80 up do not match, so trimming cannot
// cut into a multi-byte character.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  // An empty separator would be found at position 0 without consuming anything, and the loop below
  // would not end.
  if (sep.empty()) {
    out.push_back(s);
    return out;
  }
  for (;;) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
  // The rest after the last separator is a piece even when empty: "a,b," split at "," gives "a",
  // "b" and "".
  out.push_back(s);
  return out;
}

size_t ValidUTF8Length(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Reads the first byte unchecked, so `s` must not be empty; the loops below call this with at
  // least one byte left.
  unsigned char c = b(0);
  size_t n;
  unsigned char lo = 0x80, hi = 0xbf;  // bounds of the second byte
  if (c < 0x80) return 1;
  // 0x80 to 0xbf are continuation bytes, and 0xc0 and 0xc1 could start only overlong forms.
  if (c < 0xc2) return 0;
  if (c < 0xe0) {
    n = 2;
  } else if (c < 0xf0) {
    n = 3;
    // Narrowing the second byte rejects overlong forms (e0, f0), surrogates (ed) and values above
    // U+10FFFF (f4). For ed a0 80, which would be U+D800, a0 exceeds the bound 9f and the result
    // is 0.
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c < 0xf5) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xbf) return 0;
  }
  return n;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = ValidUTF8Length(s.substr(i));
    if (n == 0) {
      out += "\uFFFD";
      // Advances one byte, so a valid character right after a bad byte is still found.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string ToValidUTF8Runs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inRun = false;
  for (size_t i = 0; i < s.size();) {
    size_t n = ValidUTF8Length(s.substr(i));
    if (n == 0) {
      if (!inRun) out += "\uFFFD";
      inRun = true;
      ++i;
    } else {
      out.append(s.substr(i, n));
      // A valid character ends the run, so the next bad byte gets its own mark.
      inRun = false;
      i += n;
    }
  }
  return out;
}

// Six bits go into each continuation byte and the rest into the lead byte: U+20AC becomes e2 82
// ac.
void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

}  // namespace base

/*
 * Measures, pads and cuts UTF-8 text, and escapes a typed word for a URL path. Counting and
 * cutting step through the text with the same function, so they agree on where a character ends.
 */
#include "client/clibase/cli_text.h"

#include "base/http/url.h"

namespace client {
namespace {

// The byte length of the code point that starts at `s[i]`, kept inside `s`.
size_t runeLen(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // A sequence that is cut short or broken counts byte by byte, so a step never leaves the text: a
  // final E4 BD counts as two.
  for (size_t k = 1; k < n; ++k) {
    if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

}  // namespace

size_t runeCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); i += runeLen(s, i)) ++count;
  return count;
}

std::string padRight(std::string_view s, size_t width) {
  std::string out(s);
  for (size_t n = runeCount(s); n < width; ++n) out += ' ';
  return out;
}

std::string padLeft(std::string_view s, size_t width) {
  const size_t n = runeCount(s);
  // The difference is unsigned and would wrap when the text is longer than the width; such text
  // comes back uncut.
  std::string out(n < width ? width - n : 0, ' ');
  out += s;
  return out;
}

std::string firstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += runeLen(s, i);
  return std::string(s.substr(0, i));
}

std::string pathSegment(std::string_view s) {
  if (s == "." || s == "..") {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) out += "%2E";
    return out;
  }
  return base::http::PathEscape(s);
}

}  // namespace client

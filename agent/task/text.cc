/*
 * Counts, finds and cuts text by walking it one UTF-8 character at a time, and quotes text by
 * escaping it byte by byte.
 */
#include "agent/task/text.h"

#include "base/strings.h"

namespace agent {

namespace {
// Never returns 0, because the loops below advance by this amount and would not end on an invalid
// byte.
size_t step(std::string_view s) {
  size_t n = base::ValidUTF8Length(s);
  return n == 0 ? 1 : n;
}
}  // namespace

size_t runeCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); i += step(s.substr(i))) ++count;
  return count;
}

size_t runeOffset(std::string_view s, size_t n) {
  size_t i = 0;
  for (; i < s.size() && n > 0; --n) i += step(s.substr(i));
  return i;
}

std::string cutRunes(std::string_view s, size_t n) {
  size_t off = runeOffset(s, n);
  // The end is reached when s has n characters or fewer, so text of exactly n gets no mark.
  if (off >= s.size()) return std::string(s);
  return std::string(s.substr(0, off)) + "…";
}

}  // namespace agent

namespace agent {
std::string quoteText(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  // As unsigned char, bytes of 0x80 and above cannot be negative and be taken for control
  // characters; they pass through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}
}  // namespace agent

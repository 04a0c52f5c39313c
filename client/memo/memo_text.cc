/*
 * Walks UTF-8 with ICU's macros, which move the index past one code point at a time and give a
 * negative value for malformed bytes. Lowering builds a new string; trimming returns a view into
 * the caller's bytes, which must outlive it.
 */
#include "client/memo/memo_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace client {

std::string unicodeLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto len = int32_t(s.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(s.data(), i, len, c);
    c = c < 0 ? 0xFFFD : u_tolower(c);
    char buf[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    out.append(buf, size_t(n));
  }
  return out;
}

std::string_view unicodeTrim(std::string_view s) {
  const auto len = int32_t(s.size());
  int32_t start = 0;
  while (start < len) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(s.data(), next, len, c);
    // Malformed bytes count as text, so trimming stops at them.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  int32_t end = len;
  while (end > start) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s.data(), start, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return s.substr(size_t(start), size_t(end - start));
}

}  // namespace client

/*
 * Splits a descriptor's bytes into lines and hands over only those that are valid UTF-8. The views
 * passed to the callback point into a local buffer and end with the call.
 */
#include "desktop/app/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace desktop {

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t n;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    // C0 and C1 are left out because they could only begin overlong forms of ASCII characters.
    if (c >= 0xC2 && c <= 0xDF) { n = 1; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 2; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 3; cp = c & 0x07; }
    else return false;
    // The last byte needed is at i + n, so a character cut off at the end is refused.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses overlong forms, surrogates and values above 10FFFF.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

void ReadLines(int fd, const std::function<void(std::string_view)>& onLine) {
  std::string pending;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && !pending.empty()) {  // a last line without its line feed still counts
      std::string_view line(pending);
      if (line.back() == '\r') line.remove_suffix(1);
      if (ValidUtf8(line)) onLine(line);
    }
    if (n <= 0) return;  // end of input, a broken pipe or another error
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!ValidUtf8(line)) return;
      onLine(line);
    }
    // Keeps only the unfinished line, which the next read continues.
    pending.erase(0, start);
  }
}

}  // namespace desktop

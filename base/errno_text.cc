#include "base/errno_text.h"

#include <cctype>
#include <cstring>

namespace base {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be `buf`.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // The C library capitalises the first word ("No such file..."); messages here are lower
  // case. Leave all-capital words ("RPC struct is bad") alone.
  if (text.size() >= 2 && std::isupper(uint8_t(text[0])) && std::islower(uint8_t(text[1]))) {
    text[0] = char(std::tolower(uint8_t(text[0])));
  }
  return text;
}

}  // namespace base

// Any input: either an error, or a PNG that starts with the signature and whose chunks
// are whole chunks of the input, in the input's order, ending with IEND.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "garnock/node/engines/png_scrub.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto out = garnock::scrubPNG(in);
  if (!out) return 0;
  std::string_view o = *out;
  if (o.substr(0, 8) != in.substr(0, 8)) std::abort();
  size_t at = 8, from = 8;
  std::string_view last;
  while (at < o.size()) {
    if (o.size() - at < 12) std::abort();
    const auto* p = reinterpret_cast<const unsigned char*>(o.data() + at);
    size_t len = size_t(p[0]) << 24 | size_t(p[1]) << 16 | size_t(p[2]) << 8 | p[3];
    if (12 + len > o.size() - at) std::abort();
    std::string_view chunk = o.substr(at, 12 + len);
    // The same bytes must stand in the input at a chunk boundary past the previous one.
    bool found = false;
    while (from + 12 <= in.size()) {
      const auto* q = reinterpret_cast<const unsigned char*>(in.data() + from);
      size_t l = size_t(q[0]) << 24 | size_t(q[1]) << 16 | size_t(q[2]) << 8 | q[3];
      if (12 + l > in.size() - from) std::abort();
      std::string_view c = in.substr(from, 12 + l);
      from += c.size();
      if (c == chunk) {
        found = true;
        break;
      }
    }
    if (!found) std::abort();
    last = chunk.substr(4, 4);
    at += chunk.size();
  }
  if (last != "IEND") std::abort();
  return 0;
}

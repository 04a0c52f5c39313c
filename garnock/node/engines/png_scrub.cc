/*
 * Rebuilds a PNG in one forward pass, copying the signature and then each chunk whose type is on
 * the kept list. It returns at IEND, and any input that breaks off earlier ends in an error
 * instead of a partial picture.
 */
#include "garnock/node/engines/png_scrub.h"

#include <cstdint>

namespace garnock {
namespace {

constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);

bool kept(std::string_view type) {
  return type == "IHDR" || type == "PLTE" || type == "IDAT" || type == "IEND" || type == "tRNS";
}

}  // namespace

base::Result<std::string> scrubPNG(std::string_view png) {
  if (png.size() < kSignature.size() || png.substr(0, kSignature.size()) != kSignature) {
    return base::Error("not a PNG");
  }
  std::string out(kSignature);
  out.reserve(png.size());
  size_t at = kSignature.size();
  for (;;) {
    // Length, type and CRC take 12 bytes even around empty data. The position never passes the
    // end, so this subtraction cannot wrap.
    if (png.size() - at < 12) return base::Error("PNG has no IEND");
    const auto* p = reinterpret_cast<const unsigned char*>(png.data() + at);
    const uint64_t length = uint64_t(p[0]) << 24 | uint64_t(p[1]) << 16 | uint64_t(p[2]) << 8 | p[3];
    // 64-bit sums: a length near 2^32 cannot wrap past the end.
    if (12 + length > png.size() - at) return base::Error("truncated PNG chunk");
    const std::string_view chunk = png.substr(at, size_t(12 + length));
    const std::string_view type = chunk.substr(4, 4);
    if (kept(type)) out.append(chunk);
    at += chunk.size();
    if (type == "IEND") return out;
  }
}

}  // namespace garnock

/*
 * Formats with 1024-based units; GB and MB are rounded, while KB are cut, so 2047 bytes show as "1
 * KB".
 */
#include "client/models/human_bytes.h"

#include <fmt/format.h>

namespace client {

std::string humanBytes(int64_t n) {
  constexpr int64_t kMiB = int64_t(1) << 20, kGiB = int64_t(1) << 30;
  if (n >= kGiB) return fmt::format("{:.1f} GB", double(n) / double(kGiB));
  if (n < kMiB) return fmt::format("{} KB", n >> 10);
  return fmt::format("{:.0f} MB", double(n) / double(kMiB));
}

}  // namespace client

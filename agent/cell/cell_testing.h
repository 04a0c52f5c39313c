// Test and benchmark support: file contents that neither compress nor repeat, so every
// chunk of them is a blob of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace agent::cell_testing {

inline std::string noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    s[i] = char(x);
  }
  return s;
}

}  // namespace agent::cell_testing

// One node's offer to an automatic split: its roomiest qualifying GPU.
#pragma once

#include <cstdint>
#include <string>

namespace garnock {

struct gpuMember {
  std::string node{};
  std::string engine{};
  std::string device{};  // the device's ID
  int64_t freeMB = 0;    // usable: free MiB less 512, never below 0
  double tgTokS = 0;     // the backend's bench generation rate
};

}  // namespace garnock

// What the presence view reads of a node's descriptor: how many GPUs its best working
// engine build uses, whose they are, and whether their memory is shared with the CPU.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "garnock/records/records.h"

namespace garnock {

struct nodeGPUCount {
  int64_t count = 0;
  std::string vendor{};
  bool unified = false;
};

// The devices of the "ok" build with the most of them (the first such build on a tie),
// its first device's vendor, and the first hardware fact's vendor and unified flag,
// which win when present.
nodeGPUCount gpusOf(const Descriptor& d);

// "cpu", "nvidia", "amd" or "apple" for a backend name in any case; empty otherwise.
std::string vendorOfBackend(std::string_view backend);

}  // namespace garnock

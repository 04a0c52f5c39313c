// One accelerator of a machine as the planner sees it. The client's GPU probing fills the
// record; figures left at 0 are taken from the speed table (see speed.h).
#pragma once

#include <cstdint>
#include <string>

namespace fit {

// Like every record of the package, members without a default carry {} so that designated
// initializers may leave them out without a warning.
struct Device {
  std::string Name{};     // as the driver reports it; matched against the speed table
  std::string Backend{};  // "cuda", "rocm", "metal", "vulkan"; "cpu" marks a processor entry
  int64_t TotalB = 0;
  int64_t FreeB = 0;
  bool Unified = false;  // shares system memory with the processor
  double BandwidthGBs = 0;
  double TFLOPS = 0;
};

}  // namespace fit

// Which model sizes fit here: a fixed ladder of reference models from 4B to 405B
// parameters, each planned on the accelerators of one island.
//
//   auto cap = fit::Capacity(islandDevices, ramFreeB, island.GPUs.size() > 1 &&
//                                                     island.Link == fit::Link::NVLink);
//   // cap.Fits == {"4B", "8B", "14B", "32B"}, cap.Largest == "32B"
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fit/device.h"
#include "fit/model.h"

namespace fit {

// The seven reference models, smallest first, all in "Q4_K_M".
const std::vector<Model>& ReferenceModels();

struct CapacityResult {
  std::vector<std::string> Fits{};  // names of the reference models that fit, smallest first
  std::string Largest{};            // the largest of them; empty when none fits
};

// The reference models that fit the first accelerator pool of the devices, with one slot at
// the smallest default context and no offload; the processor is not considered.
CapacityResult Capacity(std::span<const Device> devices, int64_t ramFreeB,
                        bool tensorParallel);

}  // namespace fit

// How the GPUs of this machine are split into nodes: shared by the sharing manager and by
// "share status", which prints how many nodes a share would run.
#pragma once

#include <string_view>
#include <vector>

#include "client/gpu/machine.h"

namespace client {

// One group of device indexes per node: one node per NVIDIA GPU of 4 GiB or more (at most 16),
// or no split at all (empty) for "one", another maker's card, or fewer than two such GPUs.
std::vector<std::vector<int>> splitGroups(const std::vector<MachineGPU>& gpus, std::string_view setting);

}  // namespace client

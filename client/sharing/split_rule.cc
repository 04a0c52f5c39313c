/*
 * Turns the machine's GPUs into single-card groups, one per node, in list order.
 */
#include "client/sharing/split_rule.h"

namespace client {
namespace {

constexpr double kSplitMinGiB = 4;
constexpr size_t kMaxNodes = 16;

}  // namespace

std::vector<std::vector<int>> splitGroups(const std::vector<MachineGPU>& gpus, std::string_view setting) {
  if (setting == "one") return {};
  for (const MachineGPU& g : gpus) {
    if (g.Vendor != "nvidia") return {};
  }
  std::vector<std::vector<int>> groups;
  for (const MachineGPU& g : gpus) {
    if (g.TotalGiB >= kSplitMinGiB && groups.size() < kMaxNodes) groups.push_back({g.Index});
  }
  // Cards of 24 and 2 GiB leave one group, which is no split, so the result is empty.
  if (groups.size() < 2) return {};
  return groups;
}

}  // namespace client

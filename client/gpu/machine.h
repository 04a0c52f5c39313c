// The machine profile: the GPUs with their memory and PCIe link, the islands of GPUs joined
// closely enough to serve one model together, the reference model sizes that fit each
// island, and the free system memory. The pages, the recommendations, the sharing manager
// and the autopilot read it; "GET /api/machine" answers the cached profile.
//
//   client::machineCache cache;                 // collects at most every 30 seconds
//   client::MachineProfile p = cache.get();
//   std::string json = base::json::Canonical(client::ToJSON(p));
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/time.h"
#include "client/gpu/tools.h"

namespace client {

struct MachineGPU {
  int Index = 0;
  std::string Name{};
  std::string Vendor{};
  double TotalGiB = 0;
  double FreeGiB = 0;
  std::string PCIe{};  // "gen4 x16"
  bool Unified = false;
  bool Estimated = false;
};

struct MachineIsland {
  std::vector<int> GPUs{};
  std::string Link{};
  double MemGiB = 0;
  std::vector<std::string> Fits{};
  std::string Largest{};
};

struct MachineProfile {
  std::vector<MachineGPU> GPUs{};
  std::vector<MachineIsland> Islands{};
  double RAMGiB = 0;
  std::string Note{};
};

nlohmann::ordered_json ToJSON(const MachineProfile& p);
// "[0 1] NVLink 48 GiB 70B".
std::string islandText(const MachineIsland& is);

inline constexpr std::string_view kNoGPUNote = "没有找到显卡：这台电脑只能用处理器，只适合很小的模型";
inline constexpr std::string_view kNoTopologyNote = "读不到显卡之间的连接方式，按每张卡单独算";

// Never fails: missing tools give an emptier profile.
MachineProfile CollectMachine(const Tools& t = Tools{});
MachineProfile BuildProfile(const std::vector<MachineGPU>& gpus, std::string_view topo, int64_t freeB);
// The rows of nvidia-smi's index, name, memory and PCIe-link query.
std::vector<MachineGPU> parseSMI(std::string_view text);
// With 12 GiB of system memory or more, small AMD and Intel GPUs are taken to share it.
void markIntegrated(std::vector<MachineGPU>& gpus, int64_t totalB, int64_t freeB);

// Bytes of total and available physical memory from meminfo; 0 on any failure.
int64_t ramTotal(const Tools& t = Tools{});
int64_t ramFree(const Tools& t = Tools{});

// The last profile, collected again once it is more than 30 seconds old. Callers of one
// cache wait for one collection rather than each starting their own.
class machineCache {
 public:
  explicit machineCache(Tools tools = Tools{}, const base::Clock& clock = base::SystemClock())
      : tools_(std::move(tools)), clock_(clock) {}
  MachineProfile get();

 private:
  const Tools tools_;
  const base::Clock& clock_;
  std::mutex mu;
  base::Time at{};
  MachineProfile prof{};
};

}  // namespace client

// Standby pay as an account and its nodes see it: the pay of today, and why each node
// does or does not count as ready.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace garnock {

// An account's standby pay as shown to it.
struct StandbyView {
  double Rate = 0;        // "rate"
  double DailyCap = 0;    // "daily_cap", omitted
  double MinFreeGiB = 0;  // "min_free_gib"
  double Today = 0;       // "today": booked and not yet booked credits of today
  double GPUHours = 0;    // "gpu_hours"

  nlohmann::ordered_json ToJSON() const;
};

// Whether a node stands ready for standby pay: "ready" (with GPUs above 0), "low-vram"
// (detail: the largest free MiB), "no-bench", "gpu-failed" (detail: the first failure
// reason), "offline", "quarantined", or empty when the node is no standby candidate.
struct standbyState {
  int64_t GPUs = 0;
  std::string State{};
  std::string Detail{};
};

}  // namespace garnock

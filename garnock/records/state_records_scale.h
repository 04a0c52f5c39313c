// Scheduling's settings and working records on the controller. None of them reaches the
// state file except the availability map, which is a plain map of numbers.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/time.h"

namespace garnock {

// Autoscaling settings, with the controller's defaults.
struct ScalePolicy {
  double High = 0.8;
  double Low = 0.3;
  base::Duration UpAfter = base::kSecond * 30;
  base::Duration DownAfter = base::kSecond * 300;
  base::Duration Cooldown = base::kSecond * 60;
  base::Duration DrainGrace = base::kSecond * 20;
  base::Duration DemandTTL = base::kSecond * 15;
  base::Duration RejectWindow = base::kSecond * 30;
  int64_t DefaultSlots = 4;
};

// The timers of one scalable model; the zero time means "not set".
struct scaleState {
  base::Time HotSince{};
  base::Time ColdSince{};
  base::Time LastChange{};
};

// One model in a gateway's demand report.
struct demandEntry {
  int64_t Inflight = 0;
  int64_t Queued = 0;
  int64_t Rejected = 0;
};

// The last demand report of one gateway.
struct gwDemand {
  base::Time at{};
  std::map<std::string, demandEntry> models{};
  std::map<std::string, int64_t> lastRej{};
};

// One model's scaling state as the autoscaler last saw it.
struct ScaleView {
  std::string Model{};
  int64_t Floor = 0;
  int64_t Max = 0;
  int64_t Replicas = 0;
  int64_t Serving = 0;
  int64_t Draining = 0;
  int64_t Target = 0;
  int64_t Slots = 0;
  double Load = 0;
  double Utilization = 0;
  std::string Reason{};
  int64_t WarmFloor = 0;
};

// One autoscaler decision.
struct ScaleEvent {
  base::Time At{};
  std::string Model{};
  int64_t From = 0;
  int64_t To = 0;
  std::string Reason{};
};

// The redundancy settings of one scale.
struct RedundancyParams {
  int64_t MaxHot = 0;
  bool BigFirst = false;
  int64_t WarmCopies = 0;
};

// The redundancy profiles file, loaded at start when redundancy is on.
struct Profiles;

}  // namespace garnock

// The autoscaling simulator: replays one model's requests against simulated replicas that
// start, serve, drain and retire, with the controller's own scale decision choosing the
// count every few simulated seconds. Pure computation on a simulated clock.
//
//   auto trace = ReadTrace(in);                       // model -> requests, by time
//   for (const SimPolicy& p : BuiltinPolicies(1, 3))
//     SimResult r = Simulate(trace->at("m"), p, DefaultSimConfig());
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "garnock/records/catalog_model.h"
#include "garnock/records/state_records_scale.h"

namespace garnock {

struct SimRequest {
  base::Time At{};
  double Secs = 0;           // how long the request keeps one slot busy
  base::Duration Offset{};   // the UTC offset its time was written in
};

struct SimPolicy {
  std::string Name{};
  int64_t Floor = 0;
  int64_t Max = 0;
  ScalePolicy P{};
  std::vector<WarmWindow> Warm{};
};

struct SimConfig {
  int64_t Slots = 4;
  base::Duration Start = base::kSecond * 60;
  base::Duration Patience = base::kSecond * 30;
  base::Duration Slow = base::kSecond * 5;
  int64_t Nodes = 3;
  base::Duration Tick = base::kSecond;
  base::Duration Report = base::kSecond * 3;
};
SimConfig DefaultSimConfig();

struct SimResult {
  std::string Name{};
  int64_t Requests = 0;
  int64_t Rejected = 0;
  double WaitP50 = 0, WaitP95 = 0, WaitP99 = 0, WaitMax = 0;
  int64_t Slow = 0;
  double ReplicaHours = 0;
  double ExtraHours = 0;
  double Utilization = 0;
  int64_t Changes = 0;
  int64_t PeakReplicas = 0;
  std::vector<std::string> Events{};
  double provisioned = 0;  // slot-seconds, not written out
  double used = 0;

  nlohmann::ordered_json ToJSON() const;
};

// One replay; `reqs` sorted by time.
SimResult Simulate(const std::vector<SimRequest>& reqs, const SimPolicy& p, const SimConfig& cfg);

// The trace lines of a stream: model -> its requests sorted by time (file order on ties).
base::Result<std::map<std::string, std::vector<SimRequest>>> ReadTrace(std::istream& in);

// One line of a trace file as GenTrace writes it.
struct TraceLine {
  base::Time T{};
  std::string Model{};
  std::string Outcome{};
  double Secs = 0;
  nlohmann::ordered_json ToJSON() const;
};

// A synthetic trace of shape "steady", "diurnal" or "bursty" from the start of `day`
// (UTC); the same seed gives the same lines.
base::Result<std::vector<TraceLine>> GenTrace(const std::string& shape, base::Time day, uint64_t seed, double hours,
                                              double peakRPS, double medianSecs);

// A policy as an operator writes it in a policies file.
struct policySpec {
  std::string Name{};
  int64_t Floor = 0;
  int64_t Max = 0;
  double High = 0;
  double Low = 0;
  std::string UpAfter{}, DownAfter{}, Cooldown{};
  std::vector<WarmWindow> Warm{};
  void ReadJSON(const base::json::Reader& r);
  base::Result<SimPolicy> policy() const;
};

// fixed-floor, fixed-max, default, eager and lazy, for the given floor and maximum.
std::vector<SimPolicy> BuiltinPolicies(int64_t floor, int64_t max);

// "%.1fs" below 10 seconds, "%.0fs" from 10 on.
std::string fmtSecs(double secs);

}  // namespace garnock

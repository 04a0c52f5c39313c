// The scale decision of one model and the warm windows of catalog entries: pure functions
// that the controller's autoscaling pass and the simulator call with the same inputs, so
// both reach the same answers.
//
//   scaleState st;                                     // kept per model between calls
//   auto [n, why] = decideScale(policy, st, {.Replicas = 2, .Max = 4, .Slots = 4,
//                                            .Load = 7, .Now = now});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/time.h"
#include "garnock/records/catalog_model.h"
#include "garnock/records/state_records_scale.h"

namespace garnock {

// What one decision sees of a model.
struct scaleInput {
  int64_t Replicas = 0;  // serving or starting, not draining
  int64_t Floor = 0;
  int64_t Max = 0;
  int64_t Starting = 0;  // assigned, not live yet
  int64_t Slots = 0;     // parallel requests per replica
  double Load = 0;       // requests in flight or queued
  bool Rejected = false;  // requests were recently turned away as overloaded
  base::Time Now{};
};

// The replica count the model should move to (at most one step away) and why; the reason
// is empty when nothing changes and nothing stands in the way. Updates the timers in `st`.
std::pair<int64_t, std::string> decideScale(const ScalePolicy& p, scaleState& st, const scaleInput& in);

// The minute of the day of "H:MM" or "HH:MM" (24-hour), or none.
std::optional<int> minutesOf(std::string_view text);
// Whether the window covers `t` (UTC); windows that wrap past midnight cover both ends.
bool active(const WarmWindow& w, base::Time t);
// The largest replica count among the entry's windows active at `t`, or 0.
int64_t warmFloor(base::Time t, const CatalogModel& m);

// Whether the autoscaler treats the entry: a ceiling or a warm schedule, on a whole
// llama.cpp model.
bool scalable(const CatalogModel& m);

}  // namespace garnock

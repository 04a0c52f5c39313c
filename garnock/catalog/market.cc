// The hourly per-model statistics behind the market view.
#include "garnock/controller/controller.h"

namespace garnock {

// The hour's statistics are not counted in this build. What it changes (modelHours) it
// keeps in batchUndo first.
void Controller::noteModelLocked(base::Time, double, const Usage&) {}

void Controller::pruneModelHoursLocked(base::Time now) {
  const int64_t hour = now.UnixSeconds() / 3600;
  for (auto it = modelHours.begin(); it != modelHours.end();) {
    auto& list = it->second;
    std::erase_if(list, [&](const hourStat& h) { return h.Hour <= hour - 168; });
    it = list.empty() ? modelHours.erase(it) : std::next(it);
  }
}

}  // namespace garnock

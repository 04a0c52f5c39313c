// Autoscaling's part in re-planning. Until demand reports drive targets, a model's goal is
// its catalog replica count.
#include "garnock/controller/controller.h"

namespace garnock {

int64_t Controller::goalLocked(base::Time, const CatalogModel& m) const { return m.Replicas; }

}  // namespace garnock

// ---- Catalog rules and the reaper's autoscaling step ----

namespace garnock {
namespace {

bool isClock(const std::string& t) {
  if (t.size() != 5 || t[2] != ':') return false;
  for (int i : {0, 1, 3, 4}) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return std::stoi(t.substr(0, 2)) < 24 && std::stoi(t.substr(3, 2)) < 60;
}

// Scaling adds and drains whole llama.cpp replicas; pipelines and picture engines have no
// load figure that would steer it.
bool wholeModel(const CatalogModel& m) { return m.Split <= 1 && m.MaxSplit <= 1 && m.Kind.empty(); }

}  // namespace

base::Result<void> validateScaling(const std::vector<CatalogModel>& catalog) {
  for (const CatalogModel& m : catalog) {
    const std::string& n = m.Name;
    if (m.Target < 0 || m.Target >= 1) return base::Error(n + ": target must be in [0, 1), say 0.999");
    if (m.Target > 0 && !wholeModel(m)) {
      return base::Error(n + ": target is for whole llama.cpp models (not split models or image and video runtimes)");
    }
    if (m.MaxReplicas > 0 && m.MaxReplicas < m.Replicas) return base::Error(n + ": max_replicas is below replicas");
    if ((m.MaxReplicas > 0 || !m.WarmSchedule.empty()) && !wholeModel(m)) {
      return base::Error(n +
                         ": only whole llama.cpp models can be scaled (not split models or image and video runtimes)");
    }
    for (const WarmWindow& w : m.WarmSchedule) {
      if (!isClock(w.From)) return base::Error(n + ": warm_schedule from must be HH:MM");
      if (!isClock(w.To) || w.To == w.From) return base::Error(n + ": warm_schedule to must be HH:MM, different from from");
      if (w.Replicas < 1 || w.Replicas > 64) return base::Error(n + ": warm_schedule replicas must be 1 to 64");
    }
  }
  return {};
}

// No gateway demand drives targets in this build, so there is nothing to scale up or
// drain; the catalog's replica counts are the goals.
bool Controller::autoscaleLocked(base::Time) { return false; }

}  // namespace garnock

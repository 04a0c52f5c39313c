// Autoscaling's part in re-planning. Until demand reports drive targets, a model's goal is
// its catalog replica count.
#include "garnock/controller.h"

namespace garnock {

int64_t Controller::goalLocked(base::Time, const CatalogModel& m) const { return m.Replicas; }

}  // namespace garnock

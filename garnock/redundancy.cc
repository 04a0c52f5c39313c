// Redundancy toward an availability target. Without redundancy profiles there is nothing
// to add beyond the catalog's replicas.
#include "garnock/controller.h"

namespace garnock {

void Controller::placeRedundantLocked(const nodeMap&, base::Time) {}

}  // namespace garnock

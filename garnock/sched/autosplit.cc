// Automatic splits over a group of nodes of one trust level. Until they are built no group
// is found.
#include "base/log.h"
#include "garnock/controller/controller.h"

namespace garnock {

void Controller::placeAutoLocked(const nodeMap&, nodeIDSet&, base::Time, const CatalogModel& m) {
  base::log::Debug("model fits no group of nodes", {{"model", m.Name}});
}

}  // namespace garnock

// The least a release must do until placement's own release replaces this file: the node
// stops holding its assignment, and the reason is logged.
#include "base/log.h"
#include "garnock/controller.h"

namespace garnock {

void Controller::releaseLocked(const std::string& node, const std::string& reason) {
  auto it = assigned.find(node);
  if (it == assigned.end()) return;
  const std::string model = it->second.Model;
  assigned.erase(it);
  assignedAt.erase(node);
  instances.erase(node);
  draining.erase(node);
  base::log::Warn("assignment released", {{"model", model}, {"node", node}, {"reason", reason}});
}

}  // namespace garnock

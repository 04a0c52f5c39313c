// Own use: a node's owner using its own node pays nothing for it.
#include <algorithm>

#include "garnock/controller/controller.h"

namespace garnock {

// The platform's own accounts run their nodes together, so each counts as the owner of
// every node one of them owns.
std::vector<std::string> Controller::ownersLocked(const std::string& node) const {
  auto it = owners.find(node);
  if (it == owners.end() || it->second.empty()) return {};
  const std::string& owner = it->second;
  if (std::find(PlatformAccounts.begin(), PlatformAccounts.end(), owner) != PlatformAccounts.end()) {
    return PlatformAccounts;
  }
  return {owner};
}

bool Controller::ownUseLocked(const Usage& u) const {
  if (u.Tenant.empty()) return false;
  const auto list = ownersLocked(u.NodeID);
  return std::find(list.begin(), list.end(), u.Tenant) != list.end();
}

}  // namespace garnock

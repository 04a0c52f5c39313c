// Delegated keys: keys a tenant hands to an application, with a budget and an end.
#include "garnock/controller/controller.h"

namespace garnock {

// Expired delegations stay in: the gateway decides what an expired key may still do.
std::map<std::string, double> Controller::keyRoomsLocked() const {
  std::map<std::string, double> rooms;
  for (const auto& [id, k] : apiKeys) {
    if (k.Disabled || !k.Grant || k.Grant->Budget <= 0) continue;
    auto spent = keySpent.find(id);
    rooms[id] = round6(k.Grant->Budget - (spent == keySpent.end() ? 0 : spent->second));
  }
  return rooms;
}

}  // namespace garnock

// Lost nodes that come back: a node released only because it fell silent gets its model
// back when it is heard from again and nothing else took its place.
#include "base/log.h"
#include "garnock/controller/controller.h"
#include "garnock/controller/placement.h"

namespace garnock {

bool Controller::returnLostLocked(const std::string& node, const nodeMap& live, base::Time now) {
  if (!live.count(node) || assigned.count(node)) return false;
  const std::string prefix = node + "|";
  std::vector<std::string> marks;
  for (auto it = lostOnly.lower_bound(prefix); it != lostOnly.end() && it->first.starts_with(prefix); ++it) {
    if (it->second) marks.push_back(it->first);
  }
  for (const std::string& key : marks) {
    lostOnly.erase(key);
    cooldown.erase(key);
    const std::string model = key.substr(prefix.size());
    const CatalogModel* entry = nullptr;
    for (const CatalogModel& m : Catalog) {
      if (m.Name == model) entry = &m;
    }
    if (entry == nullptr || entry->Split > 1 || entry->MaxSplit > 1) continue;
    int64_t count = 0;
    nodeIDSet excluded;
    for (const auto& [id, a] : assigned) {
      excluded.insert(id);
      if (a.Model == model && a.Role != "rpc") count++;
    }
    if (count >= entry->Replicas) continue;
    excludeUnclearedLocked(live, excluded, *entry);
    excludeNoRoomLocked(live, excluded, *entry);
    CatalogModel one = *entry;
    one.Replicas = 1;
    auto placed = place({{node, live.at(node)}}, excluded, one);
    auto it = placed.find(node);
    if (it == placed.end()) continue;
    base::log::Info("placed back on its returning node", {{"model", model}, {"node", node}});
    assigned[node] = std::move(it->second);
    assignedAt[node] = now;
    instances.erase(node);
    return true;
  }
  return false;
}

bool Controller::returnLostOnPollLocked(const std::string& node) {
  if (assigned.count(node)) return false;
  const std::string prefix = node + "|";
  bool marked = false;
  for (auto it = lostOnly.lower_bound(prefix); it != lostOnly.end() && it->first.starts_with(prefix); ++it) {
    marked = marked || it->second;
  }
  if (!marked) return false;
  const base::Time now = Now();
  return returnLostLocked(node, liveNodesLocked(now), now);
}

}  // namespace garnock

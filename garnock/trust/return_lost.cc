// Lost nodes that come back: a node released only because it fell silent gets its model
// back when it is heard from again and nothing else took its place, without waiting out
// the cool-down that keeps a model off a node that just failed it.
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
    if (placeBackLocked(node, key.substr(prefix.size()), live, now)) return true;
  }
  return false;
}

bool Controller::placeBackLocked(const std::string& node, const std::string& model, const nodeMap& live, base::Time t) {
  const CatalogModel* entry = nullptr;
  for (const CatalogModel& m : Catalog) {
    if (m.Name == model) {
      entry = &m;
      break;
    }
  }
  if (entry == nullptr || entry->Split > 1 || entry->MaxSplit > 1) return false;
  // Workers of a split and replicas on their way out do not keep the model at strength.
  int64_t count = 0;
  for (const auto& [id, a] : assigned) {
    if (a.Model == model && a.Role != "rpc" && !draining.count(id)) count++;
  }
  if (count >= entry->Replicas) return false;
  nodeIDSet excluded;
  for (const auto& [id, a] : assigned) excluded.insert(id);
  for (const auto& [id, d] : live) {
    if (id != node) excluded.insert(id);
  }
  excludeUnclearedLocked(live, excluded, *entry);
  excludeNoRoomLocked(live, excluded, *entry);
  CatalogModel one = *entry;
  one.Replicas = 1;
  auto placed = place(live, excluded, one);
  auto it = placed.find(node);
  if (it == placed.end()) return false;
  base::log::Info("placed back on its returning node",
                  {{"model", it->second.Model}, {"node", node}, {"engine", it->second.Engine}, {"gpu", it->second.GPU}});
  assigned[node] = std::move(it->second);
  assignedAt[node] = t;
  instances.erase(node);
  return true;
}

// A mark is a node ID, "|" and the model, and an ID may hold "|" itself, so every part of
// a key before a "|" is asked.
nodeIDSet Controller::lostNodesLocked(const nodeMap& live) const {
  nodeIDSet out;
  for (const auto& [key, lost] : lostOnly) {
    if (!lost) continue;
    for (size_t bar = key.find('|'); bar != std::string::npos; bar = key.find('|', bar + 1)) {
      std::string node = key.substr(0, bar);
      if (live.count(node)) out.insert(std::move(node));
    }
  }
  return out;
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
  return returnLostLocked(node, *liveNodesLocked(now), now);
}

}  // namespace garnock

// The controller's plan of which node serves which model (`assigned`): releases with
// their cooldowns and pipeline partners, the drop of assignments whose model is gone,
// and the re-planning pass that brings every catalog model up to its goal.
#include <algorithm>

#include "base/log.h"
#include "garnock/controller/controller.h"
#include "garnock/controller/placement.h"

namespace garnock {
namespace {

std::string pairKey(const std::string& node, const std::string& model) { return node + "|" + model; }

// Whether every node of `live` is in `set`; both are in the same order, so one walk does.
bool everyNodeIn(const nodeMap& live, const nodeIDSet& set) {
  if (set.size() < live.size()) return false;
  auto s = set.begin();
  for (const auto& [id, d] : live) {
    while (s != set.end() && *s < id) ++s;
    if (s == set.end() || *s != id) return false;
  }
  return true;
}

template <typename M>
std::vector<std::string> keysOf(const M& m) {
  std::vector<std::string> out;
  for (const auto& kv : m) out.push_back(kv.first);
  return out;
}

}  // namespace

void Controller::releaseLocked(const std::string& node, const std::string& reason) {
  auto it = assigned.find(node);
  if (it == assigned.end()) return;
  const Assignment a = it->second;
  const std::string& model = a.Model;
  assigned.erase(it);
  assignedAt.erase(node);
  instances.erase(node);
  draining.erase(node);
  cooldown[pairKey(node, model)] = Now() + FailureCooldown;
  lostOnly[pairKey(node, model)] = reason == "node lost";
  base::log::Warn("assignment released", {{"model", model}, {"node", node}, {"reason", reason}});

  std::vector<std::string> partners;
  if (a.Role == "rpc") {
    partners.push_back(a.Head);
    if (auto head = assigned.find(a.Head); head != assigned.end()) {
      for (const std::string& w : head->second.Workers) {
        if (w != node) partners.push_back(w);
      }
    }
  } else if (a.Role == "head") {
    partners = a.Workers;
  }
  for (const std::string& p : partners) {
    auto pa = assigned.find(p);
    if (pa == assigned.end() || pa->second.Model != model) continue;
    assigned.erase(pa);
    assignedAt.erase(p);
    instances.erase(p);
    base::log::Warn("assignment released",
                    {{"model", model}, {"node", p}, {"reason", "pipeline member " + node + " failed"}});
  }
  replanLocked();
  if (auto saved = saveLocked(); !saved) base::log::Error("saving controller state failed", {{"err", saved.error()}});
}

void Controller::dropUncataloguedLocked() {
  for (const std::string& node : keysOf(assigned)) {
    const Assignment& a = assigned.at(node);
    if (modelOfLocked(node, a)) continue;
    const std::string model = a.Model;
    assigned.erase(node);
    assignedAt.erase(node);
    instances.erase(node);
    migrating.erase(node);
    base::log::Info("model left the catalog; assignment released", {{"model", model}, {"node", node}});
  }
}

void Controller::replanLocked() {
  const base::Time now = Now();
  dropUncataloguedLocked();
  const auto held = liveNodesLocked(now);
  const nodeMap& live = *held;
  roomPass roomsOnce(*this, live);
  placeOwnLocked(live, now);
  for (const std::string& node : lostNodesLocked(live)) (void)returnLostLocked(node, live, now);

  auto handle = [&](const CatalogModel& entry, int64_t goal) {
    int64_t count = 0;
    for (const auto& [node, a] : assigned) {
      // A pipeline counts once, through its head; a draining replica is on its way out.
      if (a.Model == entry.Name && !draining.count(node) && a.Role != "rpc") count++;
    }
    const int64_t need = goal - count;
    // A model at its goal places nothing, so the sets that only steer a placement are not built.
    if (need <= 0) return;
    nodeIDSet excluded;
    for (const auto& [node, a] : assigned) excluded.insert(excluded.end(), node);
    // The cooldowns are few beside the nodes, so they are the ones walked.
    const std::string suffix = pairKey("", entry.Name);
    for (const auto& [key, until] : cooldown) {
      if (until <= now || !key.ends_with(suffix)) continue;
      const std::string node = key.substr(0, key.size() - suffix.size());
      if (live.count(node)) excluded.insert(node);
    }
    // Rooms first: the clearance of a node already left out need not be asked, and when
    // no node is left a single replica has nowhere to go.
    const bool single = entry.Split <= 1 && entry.MaxSplit <= 1;
    if (single && noRoomLeavesNoneLocked(live, excluded, entry)) return;
    excludeNoRoomLocked(live, excluded, entry);
    excludeUnclearedLocked(live, excluded, entry);
    CatalogModel wanted = entry;
    wanted.Replicas = need;
    if (entry.Split > 1) return placeSplitLocked(live, excluded, now, wanted);
    if (entry.MaxSplit > 1) return placeAutoLocked(live, excluded, now, wanted);
    wanted.Replicas = 1;
    if (everyNodeIn(live, excluded)) return;
    // The candidates depend on the nodes and the model only, so each replica picks from one
    // list: the best outside the excluded set, or, when only a ranking can tell, the ranking.
    const std::vector<candidate> list = candidates(live, wanted);
    std::vector<candidate> ranked;
    for (int64_t i = 0; i < need; i++) {
      if (i > 0) excludeNoRoomLocked(live, excluded, entry);  // the last placement may have filled a machine
      auto best = ranked.empty() ? placeBest(list, excluded, wanted) : std::nullopt;
      if (!best && ranked.empty()) ranked = rankedCandidates(live, wanted);
      auto placed = best ? std::move(*best) : placeFrom(ranked, excluded, wanted);
      if (placed.empty()) return;
      for (auto& [node, a] : placed) {
        base::log::Info("placed", {{"model", a.Model}, {"node", node}, {"engine", a.Engine}, {"gpu", a.GPU}});
        assigned[node] = std::move(a);
        assignedAt[node] = now;
        instances.erase(node);
        excluded.insert(node);
      }
    }
  };

  for (const CatalogModel& entry : Catalog) handle(entry, entry.Replicas);
  placeRedundantLocked(live, now);
  for (const CatalogModel& entry : Catalog) {
    const int64_t goal = goalLocked(now, entry);
    if (goal > entry.Replicas) handle(entry, goal);
  }
  noteUnplacedLocked(live, now);
}

}  // namespace garnock

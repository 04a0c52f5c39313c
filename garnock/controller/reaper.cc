// The controller's periodic pass: what changes with time alone (silent nodes, engines that
// never came up, lapsed attestations, earnings and deposits that fall due, demand) is
// applied here every few seconds under `mu`, and replicas are moved to clearly better nodes.
//
// A move never interrupts service: the replica is started on the new node first, and the
// old node keeps its assignment until the new engine has reported itself healthy.
#include "base/log.h"
#include "garnock/controller/controller.h"
#include "garnock/controller/placement.h"

namespace garnock {
namespace {

void saveOrLog(Controller& c) {
  if (auto saved = c.saveLocked(); !saved) base::log::Error("saving controller state failed", {{"err", saved.error()}});
}

// What rebalancing compares: whether the node runs the engine on a GPU and how fast the
// probe measured it. The probe's reference-model rate is the one figure every node has.
struct figures {
  bool gpu = false;
  double tgTokS = 0;
};

figures figuresOf(const Descriptor& d, const std::string& engine) {
  for (const BackendStatus& b : d.Backends) {
    if (b.Engine != engine || !b.Bench) continue;
    return {.gpu = !b.Devices.empty(), .tgTokS = b.Bench->GenerateTokS};
  }
  return {};
}

}  // namespace

void Controller::Reap() {
  std::lock_guard lock(mu);
  const base::Time now = Now();

  sampleAvailLocked(now);
  pruneReconLocked(now);
  pruneNodeDaysLocked(now);
  lapseAttestationsLocked(now);

  // One save covers the credit steps. A deposit comes back only in a pass whose earnings
  // release changed nothing, so a forfeit or penalty always lands before it. Their journal
  // lines wait for a save that holds them, however many passes that takes.
  holdJournalLocked();
  bool credits = standbyLocked(now);
  const bool released = releaseEarningsLocked(now);
  credits = released || credits;
  if (!released) credits = releaseDepositsLocked(now) || credits;
  if (credits || !heldLines.empty() || !heldRecon.empty()) {
    saveHeldLocked();
  } else {
    jheld = nullptr;
  }

  // A release re-plans and may hand other nodes new assignments, so each node's turn
  // looks at its assignment as it is then.
  std::vector<std::string> holders;
  for (const auto& [node, a] : assigned) holders.push_back(node);
  for (const std::string& node : holders) {
    auto a = assigned.find(node);
    if (a == assigned.end()) continue;
    if (auto inst = instances.find(node); inst != instances.end()) {
      auto last = seen.find(node);
      const bool silent = last == seen.end() || now - last->second > LostAfter;
      if (now - inst->second.seen > LostAfter && silent) releaseLocked(node, "node lost");
    } else {
      auto at = assignedAt.find(node);
      if (at != assignedAt.end() && now - at->second > StartupGrace) releaseLocked(node, "engine never came up");
    }
  }

  if (autoscaleLocked(now)) saveOrLog(*this);
  replanLocked();
  if (MinGain > 0) rebalanceLocked(*liveNodesLocked(Now()));
}

void Controller::rebalanceLocked(const nodeMap& live) {
  const base::Time now = Now();
  auto current = [&](const std::string& node) {
    auto inst = instances.find(node);
    return inst != instances.end() && now - inst->second.seen <= Liveness;
  };

  // Phase 1: settle the moves in flight.
  for (auto it = migrating.begin(); it != migrating.end();) {
    const std::string& to = it->first;
    const std::string& from = it->second;
    if (!assigned.count(to)) {
      base::log::Warn("rebalance abandoned: new node did not come up", {{"target", to}});
      it = migrating.erase(it);
      continue;
    }
    if (current(to)) {
      std::string model;
      if (auto old = assigned.find(from); old != assigned.end()) model = old->second.Model;
      assigned.erase(from);
      assignedAt.erase(from);
      instances.erase(from);
      base::log::Info("rebalance complete; old replica released", {{"model", model}, {"from", from}, {"to", to}});
      it = migrating.erase(it);
      continue;
    }
    ++it;
  }

  // Phase 2: start new moves.
  nodeIDSet taken, moving;
  for (const auto& [node, a] : assigned) taken.insert(node);
  for (const auto& [to, from] : migrating) {
    moving.insert(to);
    moving.insert(from);
  }
  std::vector<std::pair<std::string, Assignment>> held(assigned.begin(), assigned.end());
  for (const auto& [node, a] : held) {
    if (!a.Role.empty() || moving.count(node) || draining.count(node) || !current(node)) continue;
    const CatalogModel* entry = nullptr;
    for (const CatalogModel& m : Catalog) {
      if (m.Name == a.Model) {
        entry = &m;
        break;
      }
    }
    if (!entry) continue;  // owners' own models stay where their owner put them
    CatalogModel one = *entry;
    one.Replicas = 1;
    nodeIDSet excluded = taken;
    excludeUnclearedLocked(live, excluded, one);
    excludeNoRoomLocked(live, excluded, one);
    for (const auto& [id, d] : live) {
      auto cd = cooldown.find(id + "|" + one.Name);
      if (cd != cooldown.end() && cd->second > now) excluded.insert(id);
    }
    figures was;
    if (auto d = nodes.find(node); d != nodes.end()) was = figuresOf(d->second, a.Engine);
    for (auto& [to, a2] : place(live, excluded, one)) {
      figures would;
      if (auto d = live.find(to); d != live.end()) would = figuresOf(d->second, a2.Engine);
      // A GPU always beats a CPU; within one kind only a clear gain over a measured rate
      // is worth a second engine start.
      const bool better = would.gpu != was.gpu ? would.gpu : was.tgTokS > 0 && would.tgTokS >= MinGain * was.tgTokS;
      if (!better) continue;
      base::log::Info("rebalancing: starting replica on a better node", {{"model", a.Model},
                                                                          {"from", node},
                                                                          {"to", to},
                                                                          {"from_tg", was.tgTokS},
                                                                          {"to_tg", would.tgTokS},
                                                                          {"to_gpu", would.gpu}});
      assigned[to] = std::move(a2);
      assignedAt[to] = now;
      migrating[to] = node;
      taken.insert(to);
    }
  }

  saveOrLog(*this);
}

}  // namespace garnock

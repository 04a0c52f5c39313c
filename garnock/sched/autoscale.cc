// The autoscaling pass: it sets each scalable model's target, which re-planning reads as
// the model's goal, removes replicas by draining them, frees a node for a model below its
// catalog floor, and keeps the view and event log that operators read.
#include <algorithm>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "garnock/controller/placement.h"
#include "garnock/controller/start_checks.h"
#include "garnock/sched/scale_decision.h"

namespace garnock {
namespace {

using nlohmann::ordered_json;

// Number of decisions kept for operators; logScaleLocked drops the oldest beyond it.
constexpr size_t kScaleLogSize = 100;

// Scaling adds and drains whole llama.cpp replicas; pipelines and picture engines have no
// load figure that would steer it.
bool wholeModel(const CatalogModel& m) { return m.Split <= 1 && m.MaxSplit <= 1 && m.Kind.empty(); }

// The reason is left out when empty and the warm floor when 0; the other keys are present in every
// view.
ordered_json viewJSON(const ScaleView& v) {
  ordered_json o = {{"model", v.Model},       {"floor", v.Floor},     {"max", v.Max},
                    {"replicas", v.Replicas}, {"serving", v.Serving}, {"draining", v.Draining},
                    {"target", v.Target},     {"slots", v.Slots},     {"load", v.Load},
                    {"utilization", v.Utilization}};
  if (!v.Reason.empty()) o["reason"] = v.Reason;
  if (v.WarmFloor != 0) o["warm_floor"] = v.WarmFloor;
  return o;
}

// A braced list of pairs that each start with a string becomes a JSON object, not an array.
ordered_json eventJSON(const ScaleEvent& e) {
  return {{"at", e.At}, {"model", e.Model}, {"from", e.From}, {"to", e.To}, {"reason", e.Reason}};
}

}  // namespace

// Stops at the first error and names the model in it.
base::Result<void> validateScaling(const std::vector<CatalogModel>& catalog) {
  // Every entry's target is checked before any entry's other fields.
  for (const CatalogModel& m : catalog) {
    const std::string& n = m.Name;
    if (m.Target < 0 || m.Target >= 1) return base::Error(n + ": target must be in [0, 1), say 0.999");
    if (m.Target > 0 && !wholeModel(m)) {
      return base::Error(n + ": target is for whole llama.cpp models (not split models or image and video runtimes)");
    }
  }
  for (const CatalogModel& m : catalog) {
    const std::string& n = m.Name;
    // A max_replicas of 0 means that none is set, so replicas 2 with max_replicas 0 passes, while
    // 2 with 1 fails.
    if (m.MaxReplicas != 0 && m.MaxReplicas < m.Replicas) return base::Error(n + ": max_replicas is below replicas");
    if ((m.MaxReplicas > 0 || !m.WarmSchedule.empty()) && !wholeModel(m)) {
      return base::Error(n +
                         ": only whole llama.cpp models can be scaled (not split models or image and video runtimes)");
    }
    for (const WarmWindow& w : m.WarmSchedule) {
      if (!minutesOf(w.From)) return base::Error(n + ": warm_schedule from must be HH:MM");
      // The end may come before the start, as in 22:00 to 06:00; only equal ends are refused.
      if (!minutesOf(w.To) || w.To == w.From) {
        return base::Error(n + ": warm_schedule to must be HH:MM, different from from");
      }
      if (w.Replicas < 1 || w.Replicas > 64) return base::Error(n + ": warm_schedule replicas must be 1 to 64");
    }
  }
  return {};
}

// The largest of the catalog's replicas, the warm floor and the autoscaler's target: 2, 3 and 5
// give 5. The target can only raise the goal, so a stale low one does no harm.
int64_t Controller::goalLocked(base::Time now, const CatalogModel& m) const {
  if (!scalable(m)) return m.Replicas;
  int64_t goal = std::max(m.Replicas, warmFloor(now, m));
  if (auto t = target.find(m.Name); t != target.end()) goal = std::max(goal, t->second);
  return goal;
}

// Returns the nodes that hold the model without a role and are not draining, and how many of those
// have no instance report within Liveness. The second number is part of the first, so the serving
// count is their difference.
std::pair<std::vector<std::string>, int64_t> Controller::replicasLocked(const std::string& model,
                                                                         base::Time now) const {
  std::vector<std::string> out;
  int64_t starting = 0;
  for (const auto& [node, a] : assigned) {
    if (a.Model != model || !a.Role.empty() || draining.count(node)) continue;
    out.push_back(node);
    auto inst = instances.find(node);
    if (inst == instances.end() || now - inst->second.seen > Liveness) starting++;
  }
  return {out, starting};  // map order is ascending already
}

// Picks the replica that costs least to lose, by the smallest key of liveness, devices and speed:
// one that is not live goes first, then one without devices, then the slowest. A live node without
// devices at 9 tokens a second, key (1, 0, 9), goes before one with devices at 5, key (1, 1, 5).
// Returns nothing when no node qualifies.
std::optional<std::string> Controller::pickVictimLocked(const std::vector<std::string>& list, base::Time now,
                                                        const std::function<bool(const std::string&)>& eligible) const {
  std::optional<std::string> best;
  std::tuple<int, int, double> bestKey;
  for (const std::string& node : list) {
    bool moving = migrating.count(node) != 0;
    // The map runs from destination to source; both ends of a move are spared so that it can
    // finish.
    for (const auto& [to, from] : migrating) moving = moving || from == node;
    if (moving || (eligible && !eligible(node))) continue;
    auto inst = instances.find(node);
    const int live = inst != instances.end() && now - inst->second.seen <= Liveness ? 1 : 0;
    int gpu = 0;
    double speed = 0;
    auto a = assigned.find(node);
    auto d = nodes.find(node);
    if (a != assigned.end() && d != nodes.end()) {
      for (const BackendStatus& b : d->second.Backends) {
        // The first benchmarked backend with the assignment's engine decides. Without one, devices
        // and speed stay 0, which puts the node early among those of equal liveness.
        if (b.Engine != a->second.Engine || !b.Bench) continue;
        gpu = b.Devices.empty() ? 0 : 1;
        speed = b.Bench->GenerateTokS;
        break;
      }
    }
    const auto key = std::make_tuple(live, gpu, speed);
    // The strict comparison keeps the earlier node on a tie, so the choice is the same on each
    // pass.
    if (!best || key < bestKey) {
      best = node;
      bestKey = key;
    }
  }
  return best;
}

// A live replica keeps its assignment until the grace period ends, and autoscaleLocked then
// releases it. One that is not live has nothing to finish and loses its assignment at once.
void Controller::drainLocked(const std::string& node, base::Time now, const std::string& why) {
  auto a = assigned.find(node);
  if (a == assigned.end()) return;
  const std::string model = a->second.Model;
  auto inst = instances.find(node);
  if (inst == instances.end() || now - inst->second.seen > Liveness) {
    assigned.erase(a);
    assignedAt.erase(node);
    instances.erase(node);
    draining.erase(node);
    base::log::Info("replica cancelled (it was not serving yet)", {{"model", model}, {"node", node}, {"why", why}});
    return;
  }
  // A second call would restart the grace period; the callers here avoid that by taking nodes from
  // replicasLocked, which leaves out draining ones.
  draining[node] = now + Scale.DrainGrace;
  base::log::Info("replica draining",
                  {{"model", model}, {"node", node}, {"release_in", Scale.DrainGrace}, {"why", why}});
}

void Controller::logScaleLocked(base::Time at, const std::string& model, int64_t from, int64_t to,
                                const std::string& reason) {
  scaleLog.push_back({.At = at, .Model = model, .From = from, .To = to, .Reason = reason});
  // Erases from the front, so the newest entries stay.
  if (scaleLog.size() > kScaleLogSize) scaleLog.erase(scaleLog.begin(), scaleLog.end() - kScaleLogSize);
  base::log::Info("scaling decision", {{"model", model}, {"from", from}, {"to", to}, {"reason", reason}});
}

// One pass, with mu held: release replicas whose grace has ended, decide each scalable model's
// target, then help a model below its catalog floor. Releasing first makes those nodes free for
// the later steps. Returns true when a replica was released, cancelled or set to drain.
bool Controller::autoscaleLocked(base::Time now) {
  bool changed = false;
  for (auto it = draining.begin(); it != draining.end();) {
    auto a = assigned.find(it->first);
    // The assignment went by another path, so only the leftover timer is dropped.
    if (a == assigned.end()) {
      it = draining.erase(it);
      continue;
    }
    if (now < it->second) {
      ++it;
      continue;
    }
    // Copied because the erases below destroy the entries these strings live in.
    const std::string node = it->first, model = a->second.Model;
    assigned.erase(a);
    assignedAt.erase(node);
    instances.erase(node);
    it = draining.erase(it);
    base::log::Info("drained replica released", {{"model", model}, {"node", node}});
    changed = true;
  }

  for (const CatalogModel& m : Catalog) {
    if (!scalable(m)) continue;
    auto [reps, notLive] = replicasLocked(m.Name, now);
    const int64_t count = int64_t(reps.size());
    int64_t drainingN = 0;
    // Counted apart because replicasLocked leaves draining nodes out.
    for (const auto& [node, a] : assigned) {
      if (a.Model == m.Name && draining.count(node)) drainingN++;
    }
    const int64_t warm = warmFloor(now, m);
    int64_t floor = std::max(m.Replicas, warm);
    // goalLocked does not read redKeep; it sees this floor through the target, which this pass
    // sets no lower than the floor.
    if (auto k = redKeep.find(m.Name); k != redKeep.end()) floor = std::max(floor, k->second);

    int64_t slotSum = 0, slotN = 0;
    for (const std::string& node : reps) {
      auto inst = instances.find(node);
      if (inst != instances.end() && inst->second.instance.Bench && inst->second.instance.Bench->Slots > 0) {
        slotSum += inst->second.instance.Bench->Slots;
        slotN++;
      }
    }
    // Average over the replicas with a benchmark, rounded down: 4 and 7 slots give 5. Without any,
    // the catalog's parallel setting is used, and below 1 the policy's default.
    int64_t slots = slotN > 0 ? slotSum / slotN : m.Parallel;
    if (slots < 1) slots = Scale.DefaultSlots;

    const double load = loadLocked(m.Name, now);
    // A reference into the map, so the timers carry over from pass to pass; a new model starts
    // with them unset.
    scaleState& st = scaleSt[m.Name];
    const int64_t prevTarget = target.count(m.Name) ? target[m.Name] : 0;

    int64_t decided = count;
    std::string reason;
    bool waiting = false;
    if (m.MaxReplicas > 0) {
      // Until the last increase has found a node, no further one is decided.
      waiting = count < prevTarget && count >= floor;
      auto rej = rejectAt.find(m.Name);
      const bool rejected = rej != rejectAt.end() && now - rej->second < Scale.RejectWindow;
      // While an increase waits for its node, the maximum passed in is the present count, which
      // leaves no room for a further step.
      std::tie(decided, reason) = decideScale(Scale, st,
                                              {.Replicas = count,
                                               .Floor = floor,
                                               .Max = waiting ? count : m.MaxReplicas,
                                               .Starting = notLive,
                                               .Slots = slots,
                                               .Load = load,
                                               .Rejected = rejected,
                                               .Now = now});
      // Still hot, so the earlier target is kept. With 2 replicas, a previous target of 3 and a
      // floor of 1, the decision of 2 goes back to 3 and re-planning keeps looking for a node.
      // Once the hot timer is cleared, the target is no longer held up.
      if (waiting && decided == count && st.HotSince != base::Time{}) {
        decided = prevTarget;
        reason = "waiting for a free node";
      }
    } else if (count > floor) {
      // Without max_replicas load plays no part; the surplus over the floor goes one replica at a
      // time.
      decided = count - 1;
      reason = "the warm window closed";
    }
    const int64_t tgt = std::max(decided, floor);
    // A model below its floor or waiting for a node would reach the same decision on each pass and
    // crowd older events out of the short log.
    if (tgt != count && count >= floor && reason != "below the floor" && !waiting) {
      logScaleLocked(now, m.Name, count, tgt, reason);
    }
    target[m.Name] = tgt;
    // At most one replica per model is drained in a pass, however far the count is above the
    // target.
    if (tgt < count) {
      if (auto victim = pickVictimLocked(reps, now)) {
        drainLocked(*victim, now, reason);
        changed = true;
      }
    }

    // Utilization is load over all slots of the counted replicas: a load of 6 on 2 replicas with 4
    // slots each gives 0.75. With no replicas it is 0, which avoids a division by zero.
    ScaleView v{.Model = m.Name,
                .Floor = floor,
                .Max = std::max(m.MaxReplicas, floor),
                .Replicas = count,
                .Serving = count - notLive,
                .Draining = drainingN,
                .Target = tgt,
                .Slots = slots,
                .Load = load,
                .Utilization = count > 0 ? load / double(count * slots) : 0,
                .Reason = reason,
                .WarmFloor = warm};
    // A pass without a reason keeps the last one, so operators still see why the model has its
    // present size.
    if (v.Reason.empty()) {
      if (auto old = scaleView.find(m.Name); old != scaleView.end()) v.Reason = old->second.Reason;
    }
    scaleView[m.Name] = v;
  }
  // The call stands first because || would skip it once changed is true. It also relies on the
  // utilizations just stored in scaleView.
  return freeStarvedLocked(now) || changed;
}

// Drains one replica of another model so that a model short of its catalog replicas can have the
// node. Returns true only when it has started a drain. A free node or a pending drain ends the
// search for this pass, even for models later in the catalog.
bool Controller::freeStarvedLocked(base::Time now) {
  for (const CatalogModel& m : Catalog) {
    if (m.Split >= 2 || m.MaxSplit >= 2) continue;
    if (int64_t(replicasLocked(m.Name, now).first.size()) >= m.Replicas) continue;
    // One node is freed at a time.
    for (const auto& [node, until] : draining) {
      // This node will soon be free, and may be enough; the drains begun earlier in the same pass
      // count too.
      if (assigned.count(node)) return false;
    }
    const auto held = liveNodesLocked(now);
    const nodeMap& live = *held;
    nodeIDSet eligible;
    for (const candidate& c : candidates(live, m)) {
      // The key joins node and model, so a cooldown bars the node for this model alone.
      auto cd = cooldown.find(c.node + "|" + m.Name);
      if (cd == cooldown.end() || cd->second <= now) eligible.insert(c.node);
    }
    for (const std::string& node : eligible) {
      if (!assigned.count(node)) return false;  // re-planning will place it there
    }

    struct donor {
      const CatalogModel* m;
      std::vector<std::string> reps;
      double util;
    };
    std::vector<donor> donors;
    for (const CatalogModel& d : Catalog) {
      if (d.Name == m.Name) continue;
      const bool byTarget = d.Target > 0 && wholeModel(d);
      if (!scalable(d) && !byTarget) continue;
      auto reps = replicasLocked(d.Name, now).first;
      // A donor must be above its own catalog replicas, so giving one up cannot leave it short:
      // with replicas 2, it needs at least 3.
      if (int64_t(reps.size()) <= d.Replicas) continue;
      auto v = scaleView.find(d.Name);
      // A model without a view counts as idle and is asked first.
      donors.push_back({&d, std::move(reps), v == scaleView.end() ? 0 : v->second.Utilization});
    }
    // Equal utilization keeps catalog order.
    std::stable_sort(donors.begin(), donors.end(), [](const donor& a, const donor& b) { return a.util < b.util; });
    for (const donor& d : donors) {
      // Only a node that could run the starved model helps; if this donor has none, the next
      // busier one is tried.
      auto victim = pickVictimLocked(d.reps, now, [&](const std::string& n) { return eligible.count(n) != 0; });
      if (!victim) continue;
      const int64_t count = int64_t(d.reps.size());
      drainLocked(*victim, now, "its node is needed for the floor of " + m.Name);
      logScaleLocked(now, d.m->Name, count, count - 1, "the node is needed for the floor of " + m.Name);
      // Lowered along with the drain so that re-planning does not refill the donor at once. With 4
      // replicas, a catalog figure of 1 and a warm floor of 2, it becomes 3.
      target[d.m->Name] = std::max(count - 1, std::max(d.m->Replicas, warmFloor(now, *d.m)));
      return true;
    }
  }
  return false;
}

void Controller::scaling(base::http::ResponseWriter& w, base::http::Request&) {
  std::string answer;
  {
    std::lock_guard lock(mu);
    const base::Time now = Now();
    ordered_json models = ordered_json::array();
    for (const CatalogModel& m : Catalog) {
      if (!scalable(m)) continue;
      // A model that no pass has looked at yet has no view and is left out.
      if (auto v = scaleView.find(m.Name); v != scaleView.end()) models.push_back(viewJSON(v->second));
    }
    int64_t reporting = 0;
    // Gateways whose last report is older than DemandTTL are not counted.
    for (const auto& [gw, d] : demand) reporting += now - d.at <= Scale.DemandTTL ? 1 : 0;
    // Stays null, not an empty array, until the first decision is logged.
    ordered_json events = nullptr;
    if (!scaleLog.empty()) {
      events = ordered_json::array();
      for (const ScaleEvent& e : scaleLog) events.push_back(eventJSON(e));
    }
    answer = encodeJSONResp({{"models", models}, {"gateways_reporting", reporting}, {"events", events}});
  }
  writeEncodedJSON(w, answer);
}

}  // namespace garnock

// Why a catalog model has fewer replicas than it should: after each re-planning pass the
// controller names, once per change, the first reason that keeps every online node from
// taking another replica, so an operator whose model never comes up is not left with
// silence.
#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "garnock/controller/controller.h"
#include "garnock/controller/machines.h"
#include "garnock/controller/placement.h"

namespace garnock {
namespace {

std::string gib(double v) { return fmt::format("{:.1f} GiB", v); }

// Why `candidates` found no (node, backend) pair among nodes that admit the model.
std::string noBackendWhy(const nodeMap& live, const CatalogModel& m) {
  bool working = false, gpu = false, cpu = false;
  for (const auto& [id, d] : live) {
    if (!nodeAdmits(id, d, m)) continue;
    for (const BackendStatus& b : d.Backends) {
      if (b.Status != "ok" || !b.Bench || b.Kind != m.Kind) continue;
      working = true;
      (b.Devices.empty() ? cpu : gpu) = true;
    }
  }
  if (!m.Kind.empty()) {
    return working ? "no node with a working " + m.Kind + " engine has the GPU memory or the files it needs"
                   : "no online node has a working " + m.Kind + " engine";
  }
  if (!working) return "no online node has a working engine (see its probed lines)";
  if (!m.Runtime.empty() && m.Runtime != "llama.cpp") return "no online node offers its runtime " + m.Runtime;
  const double perGPU = m.GPUs > 1 ? m.VRAMGiB / double(m.GPUs) : m.VRAMGiB;
  const std::string fits = m.GPUs > 1 ? fmt::format("{} GPUs with {} free each", m.GPUs, gib(perGPU))
                                      : gib(perGPU) + " free on one GPU";
  if (!m.CPUOK) {
    return gpu ? "no node fits its memory (it needs " + fits + ") and it is not cpu_ok"
               : "no online node has a GPU engine, and it is not cpu_ok";
  }
  if (!cpu) return "no node fits its memory (it needs " + fits + ") and no online node has a CPU engine";
  return "no online node can run it";
}

}  // namespace

std::string Controller::unplacedWhyLocked(const nodeMap& live, base::Time now, const CatalogModel& m) const {
  if (live.empty()) return "no node is online";
  // candidates() admits nodes itself, so the admitted ones are only counted, not copied.
  if (std::none_of(live.begin(), live.end(), [&](const auto& n) { return nodeAdmits(n.first, n.second, m); })) {
    return m.Nodes.empty() ? "no online node admits it (own-only nodes, excluded territories or the role gate)"
                           : "no node of its nodes list is online and admits it";
  }
  nodeIDSet able;
  for (const candidate& c : candidates(live, m)) able.insert(c.node);
  if (able.empty()) return noBackendWhy(live, m);

  // The filters of a placement pass, in its order; the first that leaves no node is why.
  auto without = [&](const nodeIDSet& out) {
    for (const std::string& id : out) able.erase(id);
    return able.empty();
  };
  nodeIDSet uncleared;
  excludeUnclearedLocked(live, uncleared, m);
  if (without(uncleared)) {
    const std::string& first = *uncleared.begin();
    const std::string why = quarantined.count(first) ? "quarantined" : whyNotLocked(first, m);
    return "no node that could run it may take it (" + why + ")";
  }
  nodeIDSet noRoom;
  excludeNoRoomLocked(live, noRoom, m);
  if (without(noRoom)) return "no machine that could run it has " + gib(m.VRAMGiB) + " of GPU memory left";
  nodeIDSet cooling;
  for (const std::string& id : able) {
    auto cd = cooldown.find(id + "|" + m.Name);
    if (cd != cooldown.end() && cd->second > now) cooling.insert(id);
  }
  if (without(cooling)) return "the nodes that could run it are cooling down after a failure with it";
  nodeIDSet busy;
  for (const std::string& id : able) {
    if (assigned.count(id)) busy.insert(id);
  }
  if (without(busy)) return "every node that could run it already serves a model (this one or another)";
  if (m.Split > 1 || m.MaxSplit > 1) {
    return fmt::format("no group of free nodes has room for its split into {} parts", std::max(m.Split, m.MaxSplit));
  }
  return "";
}

void Controller::noteUnplacedLocked(const nodeMap& live, base::Time now) {
  std::map<std::string, std::string> next;
  for (const CatalogModel& m : Catalog) {
    const int64_t goal = std::max(m.Replicas, goalLocked(now, m));
    int64_t count = 0;
    for (const auto& [node, a] : assigned) {
      if (a.Model == m.Name && !draining.count(node) && a.Role != "rpc") count++;
    }
    if (count >= goal) continue;
    std::string why = unplacedWhyLocked(live, now, m);
    if (why.empty()) continue;
    auto last = unplacedWhy.find(m.Name);
    if (last == unplacedWhy.end() || last->second != why) {
      base::log::Warn("model not placed", {{"model", m.Name}, {"replicas", count}, {"want", goal}, {"reason", why}});
    }
    next[m.Name] = std::move(why);
  }
  unplacedWhy = std::move(next);
}

}  // namespace garnock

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

  // The filters of a placement pass, in its order; the first that leaves no node is why.
  // A node leaves at the first filter that takes it out, so that filter is the latest one
  // at which any node able to run the model leaves, and once a node passes them all the
  // answer is known. The filters below the latest found are asked cheapest first, since
  // any of them taking the node out is enough to say it changes nothing.
  enum stage { kUncleared, kNoRoom, kCooling, kBusy, kKept };
  const std::vector<bool> roomless = roomlessLocked(live, m);
  auto takes = [&](stage s, const std::string& id, size_t i) {
    switch (s) {
      case kUncleared:
        return quarantined.count(id) != 0 || !whyNotLocked(id, m).empty();
      case kNoRoom:
        return bool(roomless[i]);
      case kCooling: {
        if (cooldown.empty()) return false;
        auto cd = cooldown.find(id + "|" + m.Name);
        return cd != cooldown.end() && cd->second > now;
      }
      case kBusy:
        return assigned.count(id) != 0;
      case kKept:
        break;
    }
    return false;
  };
  constexpr stage kCheapFirst[] = {kNoRoom, kBusy, kCooling, kUncleared};
  int latest = -1;  // none able yet
  size_t i = 0;
  for (const auto& [id, d] : live) {
    const size_t at = i++;
    if (!hasCandidate(id, d, m)) continue;
    if (latest >= 0 && std::any_of(std::begin(kCheapFirst), std::end(kCheapFirst), [&](stage s) {
          return s <= latest && takes(s, id, at);
        })) {
      continue;
    }
    int s = std::max(latest + 1, 0);
    while (s < kKept && !takes(stage(s), id, at)) s++;
    latest = s;
    if (latest == kKept) break;
  }
  switch (latest) {
    case -1:
      return noBackendWhy(live, m);
    case kUncleared: {
      // Named after the first node in ID order that may not take it, able to run it or not.
      for (const auto& [id, d] : live) {
        if (quarantined.count(id)) return "no node that could run it may take it (quarantined)";
        if (std::string why = whyNotLocked(id, m); !why.empty()) {
          return "no node that could run it may take it (" + why + ")";
        }
      }
      break;
    }
    case kNoRoom:
      return "no machine that could run it has " + gib(m.VRAMGiB) + " of GPU memory left";
    case kCooling:
      return "the nodes that could run it are cooling down after a failure with it";
    case kBusy:
      return "every node that could run it already serves a model (this one or another)";
  }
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

// Automatic splits: a model that no single node holds runs over the smallest group of
// nodes whose free GPU memory covers it together, one node heading the others.
//
// A group keeps to one trust level, and to one machine when some machine can hold the
// model: its members talk over loopback. Otherwise the head's workers come from other
// machines too, each reached at the tunnel address it registered; a node without one
// works only for a head on its own machine. A node without a machine name is a machine of
// its own.
#include <algorithm>
#include <tuple>

#include "base/log.h"
#include "garnock/controller/controller.h"
#include "garnock/controller/placement.h"

namespace garnock {
namespace {

// What a device keeps free beside the model's share.
constexpr int64_t kDeviceReserveMiB = 512;

}  // namespace

std::vector<gpuMember> Controller::gpuMembersLocked(const nodeMap& list, const nodeIDSet& excluded,
                                                    int64_t leastMiB) const {
  std::vector<gpuMember> out;
  for (const auto& [id, d] : list) {
    if (excluded.count(id)) continue;
    std::optional<gpuMember> best;
    for (const BackendStatus& b : d.Backends) {
      if (b.Status != "ok" || !b.Bench || b.Devices.empty() || !b.Kind.empty()) continue;
      for (const Device& dev : b.Devices) {
        if (dev.TotalMB < leastMiB) continue;
        const int64_t usable = std::max<int64_t>(dev.FreeMB - kDeviceReserveMiB, 0);
        const double tg = b.Bench->GenerateTokS;
        if (!best || usable > best->freeMB || (usable == best->freeMB && tg > best->tgTokS)) {
          best = gpuMember{.node = id, .engine = b.Engine, .device = dev.ID, .freeMB = usable, .tgTokS = tg};
        }
      }
    }
    if (best && best->freeMB > 0) out.push_back(std::move(*best));
  }
  return out;
}

std::vector<gpuMember> Controller::autoGroupLocked(const nodeMap& live, const nodeIDSet& excluded,
                                                   const CatalogModel& m) const {
  nodeMap admitted;
  for (const auto& [id, d] : live) {
    if (nodeAdmits(id, d, m)) admitted.emplace(id, d);
  }
  const int64_t need = static_cast<int64_t>(m.VRAMGiB * 1024);
  auto machineOf = [&](const std::string& node) {
    const std::string& machine = admitted.at(node).Machine;
    return machine.empty() ? "node:" + node : "machine:" + machine;
  };
  // Key: trust level, then the machine; across machines, the trust level alone.
  std::map<std::pair<std::string, std::string>, std::vector<gpuMember>> oneMachine, acrossMachines;
  for (gpuMember& g : gpuMembersLocked(admitted, excluded, m.MinDeviceGiB * 1024)) {
    auto t = trust.find(g.node);
    const std::string level = t == trust.end() ? "" : t->second;
    acrossMachines[{level, ""}].push_back(g);
    oneMachine[{level, machineOf(g.node)}].push_back(std::move(g));
  }
  auto choose = [&](std::map<std::pair<std::string, std::string>, std::vector<gpuMember>>& groups, bool across) {
    std::vector<gpuMember> chosen;
    int64_t chosenSum = 0;
    for (auto& [key, members] : groups) {
      std::sort(members.begin(), members.end(), [](const gpuMember& a, const gpuMember& b) {
        return std::make_tuple(-a.freeMB, -a.tgTokS, a.node) < std::make_tuple(-b.freeMB, -b.tgTokS, b.node);
      });
      if (across && !members.empty()) {
        // The head dials out; a worker must be reachable from the head's machine.
        const std::string head = members[0].node, headMachine = machineOf(head);
        std::erase_if(members, [&](const gpuMember& g) {
          return g.node != head && machineOf(g.node) != headMachine && admitted.at(g.node).Tunnel.empty();
        });
      }
      int64_t sum = 0;
      size_t n = 0;
      while (n < members.size() && static_cast<int64_t>(n) < m.MaxSplit && sum < need) sum += members[n++].freeMB;
      if (sum < need) continue;
      members.resize(n);
      const bool better = chosen.empty() || n < chosen.size() || (n == chosen.size() && sum > chosenSum) ||
                          (n == chosen.size() && sum == chosenSum && members[0].tgTokS > chosen[0].tgTokS);
      if (better) {
        chosen = members;
        chosenSum = sum;
      }
    }
    return chosen;
  };
  std::vector<gpuMember> chosen = choose(oneMachine, false);
  return chosen.empty() ? choose(acrossMachines, true) : chosen;
}

void Controller::placeAutoLocked(const nodeMap& live, nodeIDSet& excluded, base::Time now, const CatalogModel& m) {
  int64_t missing = m.Replicas;
  for (auto& [node, a] : place(live, excluded, m)) {
    base::log::Info("placed", {{"model", a.Model}, {"node", node}, {"engine", a.Engine}, {"gpu", a.GPU}});
    assigned[node] = std::move(a);
    assignedAt[node] = now;
    instances.erase(node);
    excluded.insert(node);
    missing--;
  }
  for (; missing > 0; missing--) {
    std::vector<gpuMember> group = autoGroupLocked(live, excluded, m);
    if (group.size() < 2) {
      base::log::Debug("model fits no group of nodes",
                       {{"model", m.Name}, {"vram_gib", m.VRAMGiB}, {"max_split", m.MaxSplit}});
      return;
    }
    const gpuMember& head = group[0];
    std::vector<gpuMember> workers(group.begin() + 1, group.end());
    std::sort(workers.begin(), workers.end(), [](const gpuMember& a, const gpuMember& b) { return a.node < b.node; });

    Assignment h;
    h.Model = m.Name;
    h.File = m.File;
    h.URL = m.URL;
    h.Mirrors = m.Mirrors;
    h.Engine = head.engine;
    h.GPU = true;
    h.Role = "head";
    h.Device = head.device;
    h.TensorSplit = {head.freeMB};
    h.Ctx = m.Ctx;
    h.Parallel = m.Parallel;
    h.SplitMode = m.SplitMode;
    h.EngineArgs = m.EngineArgs;
    std::string list, usable = head.node + "=" + std::to_string(head.freeMB);
    for (const gpuMember& w : workers) {
      h.Workers.push_back(w.node);
      h.TensorSplit.push_back(w.freeMB);
      list += (list.empty() ? "" : ",") + w.node;
      usable += "," + w.node + "=" + std::to_string(w.freeMB);
    }
    assigned[head.node] = std::move(h);
    assignedAt[head.node] = now;
    instances.erase(head.node);
    excluded.insert(head.node);
    for (const gpuMember& w : workers) {
      Assignment a;
      a.Model = m.Name;
      a.Engine = w.engine;
      a.GPU = true;
      a.Role = "rpc";
      a.Head = head.node;
      a.Device = w.device;
      a.RPCCache = !m.Encrypted;
      assigned[w.node] = std::move(a);
      assignedAt[w.node] = now;
      instances.erase(w.node);
      excluded.insert(w.node);
    }
    auto t = trust.find(head.node);
    // The log holds scalars: the workers comma-separated, the usable MiB as node=MiB pairs.
    base::log::Info("placed auto split", {{"model", m.Name},
                                          {"head", head.node},
                                          {"workers", list},
                                          {"trust", t == trust.end() ? std::string() : t->second},
                                          {"usable_mib", usable}});
  }
}

}  // namespace garnock

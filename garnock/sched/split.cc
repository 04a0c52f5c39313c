// Pipeline splits: a model spread over a head and its workers, placed all at once, and the
// head's view of its running workers.
//
// Every member of a split runs on the head's machine: a worker's RPC server is reached
// through a tunnel that listens on that machine's loopback, so a head on another machine
// would dial its own. Nodes with no machine name cannot be told apart and get no split.
#include <algorithm>

#include "base/log.h"
#include "garnock/controller/controller.h"
#include "garnock/controller/placement.h"

namespace garnock {

void Controller::placeSplitLocked(const nodeMap& live, nodeIDSet& excluded, base::Time now, const CatalogModel& m) {
  CatalogModel share = m;
  share.VRAMGiB = m.VRAMGiB / static_cast<double>(m.Split);
  share.Replicas = 1;
  auto trustOf = [&](const std::string& node) {
    auto t = trust.find(node);
    return t == trust.end() ? std::string() : t->second;
  };
  for (int64_t r = 0; r < m.Replicas; r++) {
    nodeIDSet tried = excluded;
    bool placedOne = false;
    while (!placedOne) {
      auto head = place(live, tried, share);
      if (head.empty()) {
        base::log::Debug("split model waits for nodes", {{"model", m.Name}, {"need", m.Split}});
        return;
      }
      auto& [headID, headAssign] = *head.begin();
      tried.insert(headID);
      const std::string level = trustOf(headID);
      const std::string& machine = live.at(headID).Machine;
      nodeIDSet others = excluded;
      others.insert(headID);
      for (const auto& [node, d] : live) {
        if (trustOf(node) != level || machine.empty() || d.Machine != machine) others.insert(node);
      }
      CatalogModel workerShare = share;
      workerShare.Replicas = m.Split - 1;
      auto workers = place(live, others, workerShare);
      if (static_cast<int64_t>(workers.size()) < m.Split - 1) continue;

      std::vector<std::string> ids;
      for (const auto& [node, a] : workers) ids.push_back(node);
      std::sort(ids.begin(), ids.end());
      Assignment h = headAssign;
      h.Role = "head";
      h.Workers = ids;
      assigned[headID] = std::move(h);
      assignedAt[headID] = now;
      instances.erase(headID);
      excluded.insert(headID);
      for (const auto& [node, a] : workers) {
        Assignment w;
        w.Model = m.Name;
        w.Engine = a.Engine;
        w.GPU = a.GPU;
        w.Role = "rpc";
        w.Head = headID;
        w.RPCCache = !m.Encrypted;
        assigned[node] = std::move(w);
        assignedAt[node] = now;
        instances.erase(node);
        excluded.insert(node);
      }
      std::string list;  // the log holds scalars; the workers go comma-separated
      for (const std::string& id : ids) list += (list.empty() ? "" : ",") + id;
      base::log::Info("placed split", {{"model", m.Name}, {"head", headID}, {"workers", list}, {"trust", level}});
      placedOne = true;
    }
  }
}

void Controller::rpcPeersLocked(Assignment& copy) const {
  if (copy.Role != "head") return;
  const base::Time now = Now();
  std::vector<RPCPeer> peers;
  for (const std::string& w : copy.Workers) {
    auto it = instances.find(w);
    if (it == instances.end() || it->second.instance.Role != "rpc" || now - it->second.seen > Liveness) return;
    peers.push_back({w, it->second.instance.Endpoint, it->second.instance.Epoch});
  }
  copy.RPC = std::move(peers);
}

}  // namespace garnock

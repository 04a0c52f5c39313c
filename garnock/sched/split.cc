// Pipeline splits: a model spread over a head and its workers, placed all at once, and the
// head's view of its running workers.
//
// One machine is preferred: its members talk over loopback. When no machine can hold the
// split, the workers come from other machines, each reached at the tunnel address it
// registered; a node without one (no mutual TLS, or behind a relay) works only for a head
// on its own machine. Nodes with no machine name cannot be told apart, so they join only
// through a tunnel address.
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
  // One replica with workers on the head's machine, or also on machines that offer a tunnel.
  auto placeOne = [&](bool across) {
    nodeIDSet tried = excluded;
    for (;;) {
      auto head = place(live, tried, share);
      if (head.empty()) return false;
      auto& [headID, headAssign] = *head.begin();
      tried.insert(headID);
      const std::string level = trustOf(headID);
      const std::string& machine = live.at(headID).Machine;
      nodeIDSet others = excluded;
      others.insert(headID);
      for (const auto& [node, d] : live) {
        const bool sameMachine = !machine.empty() && d.Machine == machine;
        if (trustOf(node) != level || !(sameMachine || (across && !d.Tunnel.empty()))) others.insert(node);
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
      return true;
    }
  };
  for (int64_t r = 0; r < m.Replicas; r++) {
    if (!placeOne(false) && !placeOne(true)) {
      base::log::Debug("split model waits for nodes", {{"model", m.Name}, {"need", m.Split}});
      return;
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

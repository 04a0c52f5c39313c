// Pipeline splits: a model spread over a head and its workers. Until split placement is
// built a split model waits; the head's view of its running workers is complete.
#include "base/log.h"
#include "garnock/controller/controller.h"

namespace garnock {

void Controller::placeSplitLocked(const nodeMap&, nodeIDSet&, base::Time, const CatalogModel& m) {
  base::log::Debug("split model waits for nodes", {{"model", m.Name}});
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

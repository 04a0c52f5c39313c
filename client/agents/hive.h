// The client's side of agents that matters to the start-up and the shutdown: LAN
// discovery of the user's other machines, the idle VM share worker and the machines'
// virtual machines. This build runs no agents: discovery finds no one, no worker starts
// and there are no virtual machines to stop.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "client/settings/store.h"

namespace client {

inline constexpr int kLANDiscoveryPort = 18752;
inline constexpr int kLANBeaconPort = 18753;

class LANDiscovery {
 public:
  LANDiscovery(std::string name, int port) : name_(std::move(name)), port_(port) {}
  // Listens for the beacons of the user's other machines and sends this one's until the
  // context ends; returns at once when it cannot open its socket, as here.
  void Run(const base::Context&, int /*udpPort*/) {}
  const std::string& Name() const { return name_; }
  int Port() const { return port_; }

 private:
  std::string name_;
  int port_;
};

std::unique_ptr<LANDiscovery> NewLANDiscovery(const std::string& name, const std::string& accountKey, int port);

// Starts or stops the idle VM share worker as the hive settings ask; the start's error
// is returned.
base::Result<void> ReconcileVMShareWorker(const base::Context& ctx, Store& store);

// Stops every VM share worker and virtual machine of this process.
void StopAllMacVMs();

}  // namespace client

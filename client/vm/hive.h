// The client's side of agents that matters to the start-up and the shutdown: the idle VM
// share worker and the machines' virtual machines. LAN discovery of the user's other
// machines is lan_discovery.h.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "client/settings/store.h"

namespace client {

// Starts or stops the idle VM share worker as the hive settings ask (vm_share.h); the
// start's error is returned.
base::Result<void> ReconcileVMShareWorker(const base::Context& ctx, Store& store);

// Stops every VM share worker (vm_share.h), then every virtual machine of this process
// (hive_vm.cc).
void StopAllMacVMs();

}  // namespace client

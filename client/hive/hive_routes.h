// The "/api/hive/" routes of the local page server: each reads its request, calls one hive
// operation and answers JSON, every failed operation through the hive error reply. The
// page server registers the groups where its route table puts them, behind its guard:
//
//   client::HiveRoutes hive{.store = store, .signedInPlatform = [&] { return platform != nullptr; },
//                           .peers = [&] { return server.LANPeers; }};
//   client::registerHiveAgentRoutes(hive, mux);   // agents, templates, estimate, set-up, VM
//   ...
//   client::registerHiveWorkRoutes(hive, mux);    // messages, takeover, sync, files
//
// The handlers keep no state of their own: the agents live in the data folder, the
// settings in the store.
#pragma once

#include <functional>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/http/mux.h"
#include "client/settings/store.h"
#include "client/vm/hive_vm.h"

namespace client {

class LANDiscovery;

struct HiveRoutes {
  Store& store;
  // Whether the server has a platform client (the VM share worker needs one to enrol).
  std::function<bool()> hasPlatform = [] { return false; };
  // The LAN discovery, once the start-up made one; null before and without.
  std::function<std::shared_ptr<LANDiscovery>()> peers = [] { return nullptr; };
};

// GET/POST /api/hive/agents, one agent's status, resolve, resume, stop and panel, the task
// and team templates, the estimate, the guest set-up and the VM routes.
void registerHiveAgentRoutes(const HiveRoutes& h, base::http::Mux& mux);
// The guest set-up and VM routes, registered by registerHiveAgentRoutes in their place.
void registerHiveVMRoutes(const HiveRoutes& h, base::http::Mux& mux);
// The VM status view: the manager's status with the settings' sizes, the settings, the
// default relay, the probe (3 s at most), the share decision and the share statistics.
VMStatus vmStatusWithConfig(const base::Context& ctx, Store& store);

// Messages, the takeover command, the LAN peers, sync and bring-here, and the files.
void registerHiveWorkRoutes(const HiveRoutes& h, base::http::Mux& mux);

// The built-in bot team templates, in their order.
nlohmann::ordered_json hiveTeamTemplates();

}  // namespace client

// Computers as the controller sees them. Several nodes may run on one computer (the
// client's sharing manager starts one node per GPU), so placement counts the GPU memory
// of the whole computer, not of each node, or it would put more on it than fits.
//
// Nodes of one computer report the same machine ID (machine_id.h); a node without one is
// a machine of its own, keyed "node:" and its ID. The controller groups a set of nodes
// into rooms with machinesLocked and leaves out of a placement every node whose room is
// too small with excludeNoRoomLocked; operators read the rooms at "GET /v1/machines".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace garnock {

// One machine; every key always written, in this order.
struct MachineRoom {
  std::string Machine{};             // "machine": the machine key
  std::vector<std::string> Nodes{};  // "nodes": the names of its nodes in the set looked at
  int64_t TotalMiB = 0;              // "total_mib"
  int64_t PlacedMiB = 0;             // "placed_mib": what its GPU assignments take
  int64_t FreeMiB = 0;               // "free_mib": may be negative

  nlohmann::ordered_json ToJSON() const;
  friend bool operator==(const MachineRoom&, const MachineRoom&) = default;
};

// What a GPU model of `vramGiB` takes, in whole MiB.
int64_t vramMiB(double vramGiB);

}  // namespace garnock

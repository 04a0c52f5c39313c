// The devices view: an account's installations of the client (its device-bound keys),
// what each spent, the GPU nodes each contributed and what they earned, and the nodes
// that belong to no device. OwnedNode is the one-node summary the contributions view
// shows too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/time.h"
#include "garnock/ledger/standby.h"
#include "garnock/records/state_records_ledger.h"

namespace garnock {

// One node of an account.
struct OwnedNode {
  std::string ID{};             // "id"
  std::string Name{};           // "name": empty while the node never registered
  std::string Trust{};          // "trust": the stored level, not the effective one
  bool Online = false;          // "online"
  std::string Serving{};        // "serving", omitted
  bool Quarantined = false;     // "quarantined", omitted
  std::string Machine{};        // "machine", omitted
  NodeEarnings Released{};      // "released"
  std::string Standby{};        // "standby", omitted
  int64_t StandbyGPUs = 0;      // "standby_gpus", omitted
  std::string StandbyDetail{};  // "standby_detail", omitted

  nlohmann::ordered_json ToJSON() const;
};

// One device of an account.
struct DeviceView {
  std::string KeyID{};            // "key_id"
  std::string Name{};             // "name"
  base::Time Created{};           // "created", omitted
  base::Time LastUsed{};          // "last_used", omitted
  bool Disabled = false;          // "disabled", omitted
  double Spent = 0;               // "spent": its own and its delegated keys' spend
  double Earned = 0;              // "earned": its nodes' released credits
  std::vector<OwnedNode> Nodes{};  // "nodes"

  nlohmann::ordered_json ToJSON() const;
};

// The answer of GET /v1/tenants/{tenant}/devices.
struct DevicesView {
  std::string Account{};                // "account"
  std::string Email{};                  // "email", omitted
  double Available = 0;                 // "available"
  double Earned = 0;                    // "earned"
  double Pending = 0;                   // "pending"
  double Spent = 0;                     // "spent"
  std::vector<DeviceView> Devices{};    // "devices"
  std::vector<OwnedNode> Unassigned{};  // "unassigned"
  std::optional<StandbyView> Standby{};  // "standby", omitted when absent

  nlohmann::ordered_json ToJSON() const;
};

// A device name as it is stored: white-space runs made one blank, trimmed, and cut to
// its first 40 characters (code points, not bytes).
std::string cleanDeviceName(std::string_view name);

// Sorts nodes by name, byte-wise.
void sortByName(std::vector<OwnedNode>& nodes);

}  // namespace garnock

// The routing table that gateways read at "GET /v1/clusters": one row per engine a node
// reports healthy and that may take requests now, and one more per such node that also
// offers web search. Gateways choose a node by the rows' fields and call it directly.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace garnock {

// One row; keys in this order, those marked "omitted" left out when empty.
struct ClusterEntry {
  std::string Name{};         // "name": node name, "/", engine
  std::string URL{};          // "url"
  std::string Region{};       // "region": always written, left empty
  int64_t Tier = 0;           // "tier": 0 on GPUs, 1 otherwise
  std::string NodeID{};       // "node_id"
  std::string Engine{};       // "engine"
  std::string Relay{};        // "relay", omitted
  std::string MaxClass{};     // "max_class"
  std::string Trust{};        // "trust", omitted
  std::string Attestation{};  // "attestation", omitted
  double CheckRate = 0;       // "check_rate", omitted
  double Speed = 0;           // "speed", omitted
  bool ModelSpeed = false;    // "model_speed", omitted
  double Prefill = 0;         // "prefill", omitted
  bool Split = false;         // "split", omitted
  int64_t Slots = 0;          // "slots", omitted
  int64_t Ctx = 0;            // "ctx", omitted
  std::string Kind{};         // "kind", omitted
  std::map<std::string, std::string> Serves{};  // "serves", omitted: alias -> catalog name
  int64_t Quality = 0;        // "quality", omitted
  std::string Stage{};        // "stage", omitted
  std::vector<std::string> Owners{};  // "owners", omitted
  bool Private = false;       // "private", omitted

  nlohmann::ordered_json ToJSON() const;
  friend bool operator==(const ClusterEntry&, const ClusterEntry&) = default;
};

}  // namespace garnock

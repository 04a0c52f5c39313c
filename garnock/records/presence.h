// The presence view of the controller and the samples that the presence sampler makes of
// it: one line per sample in "presence-YYYY-MM.jsonl", read back by the monthly report.
//
//   GET /v1/presence  {"at":"...","nodes":[{"id":"ab..","machine":"m1","trust":"volunteer","seen_s":4,"gpus":1}]}
//   sample            {"at":"...","window_s":300,"classes":{"volunteer":{"nodes":1,"machines":1,...}}}
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/time.h"

namespace garnock {

// One registered node in the view.
struct PresenceRow {
  std::string ID{};          // "id"
  std::string Machine{};     // "machine": the descriptor's, else "node:" + ID
  std::string Trust{};       // "trust", always written
  std::string Owner{};       // "owner", omitted
  int64_t SeenS = -1;        // "seen_s": -1 when not heard from since the state was loaded
  bool Quarantined = false;  // "quarantined", omitted
  bool Revoked = false;      // "revoked", omitted
  int64_t GPUs = 0;          // "gpus"
  std::string Vendor{};      // "vendor", omitted
  bool Unified = false;      // "unified", omitted
  bool Pinned = false;       // "pinned", omitted: uses some, not all, GPUs of its machine

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const PresenceRow&, const PresenceRow&) = default;
};

// The view's answer.
struct PresenceView {
  base::Time At{};                 // "at"
  std::vector<PresenceRow> Nodes{};  // "nodes"

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

// The counts of one trust class in a sample.
struct PresenceClass {
  int64_t Nodes = 0;                         // "nodes": online, neither quarantined nor revoked
  int64_t Machines = 0;                      // "machines"
  int64_t GPUs = 0;                          // "gpus"
  std::map<std::string, int64_t> ByVendor{};  // "by_vendor", omitted
  int64_t Unified = 0;                       // "unified_machines", omitted
  int64_t HWNodes = 0;                       // "hw_nodes", always written
  int64_t Held = 0;                          // "held", omitted
  int64_t Owners = 0;                        // "owners"
  int64_t Owners24 = 0;                      // "owners_24h"

  nlohmann::ordered_json ToJSON() const;
  friend bool operator==(const PresenceClass&, const PresenceClass&) = default;
};

// One line of a presence file.
struct PresenceSample {
  base::Time At{};                                // "at", in UTC
  int64_t WindowS = 0;                            // "window_s"
  std::map<std::string, PresenceClass> Classes{};  // "classes", omitted
  std::string Error{};                            // "error", omitted: the fetch failed

  nlohmann::ordered_json ToJSON() const;
};

}  // namespace garnock

/*
 * Converts the presence view and its samples to JSON, and the view back from it. Objects nest by
 * calls: a view writes its rows and a sample its classes. The ordered JSON type keeps keys in the
 * order they are inserted, so the order of the Put calls is the order in the output.
 */
#include "garnock/records/presence.h"

#include <nlohmann/json.hpp>

#include "base/json_write.h"

namespace garnock {

using base::json::Put;
using base::json::PutUnlessEmpty;
using nlohmann::ordered_json;

ordered_json PresenceRow::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "id", ID);
  Put(o, "machine", Machine);
  Put(o, "trust", Trust);
  PutUnlessEmpty(o, "owner", Owner);
  Put(o, "seen_s", SeenS);
  PutUnlessEmpty(o, "quarantined", Quarantined);
  PutUnlessEmpty(o, "revoked", Revoked);
  Put(o, "gpus", GPUs);
  PutUnlessEmpty(o, "vendor", Vendor);
  PutUnlessEmpty(o, "unified", Unified);
  PutUnlessEmpty(o, "pinned", Pinned);
  return o;
}

// Uses the same keys as ToJSON; a key renamed in one must be renamed in the other, or the field is
// lost on the way back.
void PresenceRow::ReadJSON(const base::json::Reader& r) {
  r.get("id", ID);
  r.get("machine", Machine);
  r.get("trust", Trust);
  r.get("owner", Owner);
  r.get("seen_s", SeenS);
  r.get("quarantined", Quarantined);
  r.get("revoked", Revoked);
  r.get("gpus", GPUs);
  r.get("vendor", Vendor);
  r.get("unified", Unified);
  r.get("pinned", Pinned);
}

ordered_json PresenceView::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "at", At);
  // Built as an array up front, so a view without nodes still writes "nodes" as [] and not null.
  ordered_json rows = ordered_json::array();
  for (const PresenceRow& row : Nodes) rows.push_back(row.ToJSON());
  o["nodes"] = std::move(rows);
  return o;
}

void PresenceView::ReadJSON(const base::json::Reader& r) {
  r.get("at", At);
  r.get("nodes", Nodes);
}

ordered_json PresenceClass::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "nodes", Nodes);
  Put(o, "machines", Machines);
  Put(o, "gpus", GPUs);
  // std::map iterates in key order, so vendors come out sorted whatever order they were counted
  // in.
  if (!ByVendor.empty()) {
    ordered_json v = ordered_json::object();
    for (const auto& [vendor, n] : ByVendor) v[vendor] = n;
    o["by_vendor"] = std::move(v);
  }
  PutUnlessEmpty(o, "unified_machines", Unified);
  Put(o, "hw_nodes", HWNodes);
  PutUnlessEmpty(o, "held", Held);
  Put(o, "owners", Owners);
  Put(o, "owners_24h", Owners24);
  return o;
}

ordered_json PresenceSample::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "at", At);
  Put(o, "window_s", WindowS);
  // A sample without classes leaves the key out entirely, so a reader must not expect "classes" on
  // every line.
  if (!Classes.empty()) {
    ordered_json c = ordered_json::object();
    for (const auto& [cls, counts] : Classes) c[cls] = counts.ToJSON();
    o["classes"] = std::move(c);
  }
  PutUnlessEmpty(o, "error", Error);
  return o;
}

}  // namespace garnock

// GET /v1/presence: one row per registered node, for the operator's presence sampler.
#include "garnock/controller/presence.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "garnock/records/presence.h"

namespace garnock {

std::string vendorOfBackend(std::string_view backend) {
  std::string up(backend);
  // The cast matters: passing a negative char to toupper is undefined behaviour.
  for (char& c : up) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (up == "CPU") return "cpu";
  if (up == "CUDA") return "nvidia";
  if (up == "HIP" || up == "ROCM") return "amd";
  if (up == "MTL" || up == "METAL") return "apple";
  return "";
}

nodeGPUCount gpusOf(const Descriptor& d) {
  nodeGPUCount g;
  for (const BackendStatus& b : d.Backends) {
    // As count starts at 0, a build without devices never gets past this test, so front() below
    // has an element. The `<=` keeps the first build on a tie.
    if (b.Status != "ok" || int64_t(b.Devices.size()) <= g.count) continue;
    g.count = int64_t(b.Devices.size());
    g.vendor = vendorOfBackend(b.Devices.front().Backend);
  }
  if (!d.Facts.empty()) {
    // An empty vendor in the fact keeps the one derived from the backend name.
    if (!d.Facts.front().Vendor.empty()) g.vendor = d.Facts.front().Vendor;
    g.unified = d.Facts.front().Unified;
  }
  return g;
}

void Controller::presence(base::http::ResponseWriter& w, base::http::Request&) {
  PresenceView view;
  {
    std::lock_guard lock(mu);
    // Read once, so the ages in all rows are measured from the same moment.
    view.At = Now();
    view.Nodes.reserve(nodes.size());
    for (const auto& [id, d] : nodes) {
      PresenceRow row;
      row.ID = id;
      // A node that reports no machine stands as its own, under a "node:" prefix.
      row.Machine = d.Machine.empty() ? "node:" + id : d.Machine;
      const nodeGPUCount g = gpusOf(d);
      // Pinned means the build uses some but not all of the reported hardware: 2 devices against 4
      // facts is pinned, while 0 devices or 4 are not.
      row.Pinned = g.count > 0 && size_t(g.count) < d.Facts.size();
      if (auto t = trust.find(id); t != trust.end()) row.Trust = t->second;
      if (auto o = owners.find(id); o != owners.end()) row.Owner = o->second;
      // A contact restored from the state file says nothing about the node being there now.
      if (auto s = seen.find(id); s != seen.end() && (restoredAt.IsZero() || s->second != restoredAt)) {
        row.SeenS = (view.At - s->second).nanoseconds() / base::kSecond.nanoseconds();
      }
      row.Quarantined = quarantined.count(id) != 0;
      row.Revoked = revoked.count(id) != 0;
      row.GPUs = g.count;
      row.Vendor = g.vendor;
      row.Unified = g.unified;
      view.Nodes.push_back(std::move(row));
    }
  }
  // The nodes map is ordered by ID already; the sort keeps that promise explicit.
  std::sort(view.Nodes.begin(), view.Nodes.end(), [](const PresenceRow& a, const PresenceRow& b) { return a.ID < b.ID; });
  // The mutex is already released here, so building and writing the answer doesn't hold up other
  // users of the controller.
  writeJSONResp(w, view.ToJSON());
}

}  // namespace garnock

// The operator's trust route: a node's trust level and, optionally, the account that owns
// it. Setting a level also lifts a quarantine and takes away work the node is no longer
// cleared for.
#include "base/http/request.h"
#include "base/log.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "garnock/controller/join_tokens.h"
#include "pki/identity.h"

namespace garnock {
namespace {

constexpr int64_t kTrustBodyLimit = 4096;

struct trustRequest {
  std::string Trust{};
  std::string Owner{};
  void ReadJSON(const base::json::Reader& r) {
    r.get("trust", Trust);
    r.get("owner", Owner);
  }
};

}  // namespace

// Every 400 is answered before the first map changes, so a refused request leaves the node's
// owner, level and work as they were. From the first lock on, the whole change runs under mu, the
// save included.
void Controller::setTrust(base::http::ResponseWriter& w, base::http::Request& r) {
  trustRequest req;
  auto body = r.ReadBody(kTrustBodyLimit);
  if (refusedTooLarge(w, body)) return;
  // An absent level fails here too, so a body that only names an owner is refused.
  if (!body || !base::json::Decode(*body, req) ||
      (req.Trust != "volunteer" && req.Trust != "partner" && req.Trust != "owned")) {
    return base::http::WriteError(w, "trust must be volunteer, partner or owned", 400);
  }
  const std::string node = r.PathValue("id");
  auto peer = pki::PeerFromState(r.tls());
  const std::string by = peer ? peer->ID : "";

  std::lock_guard lock(mu);
  if (!req.Owner.empty()) {
    // Resolved first, so the checks and the stored owner both use the resulting account rather
    // than the name the operator typed.
    const std::string owner = canonicalLocked(req.Owner);
    if (!validAccountName(owner) || !tenantExistsLocked(owner)) {
      return base::http::WriteError(w, "no such account for the owner", 400);
    }
    owners[node] = owner;
    nodeDevice.erase(node);
    base::log::Info("node owner set by operator", {{"node", node}, {"owner", owner}});
  }
  const std::string from = trust.count(node) ? trust[node] : "";
  // Stored before the work is looked at below, because whyNotLocked reads the level from this map.
  trust[node] = req.Trust;

  if (auto q = quarantined.find(node); q != quarantined.end()) {
    base::log::Warn("quarantine lifted by operator", {{"node", node}, {"was", q->second.Reason}});
    quarantined.erase(q);
    // What the spot checks had gathered goes with the quarantine, under both "node|similarity" and
    // "node|likelihood", so the node starts afresh.
    clean.erase(node);
    for (const char* kind : {"similarity", "likelihood"}) {
      audits.erase(node + "|" + kind);
      suspects.erase(node + "|" + kind);
    }
  }
  if (auto a = assigned.find(node); a != assigned.end()) {
    // A copy, because releaseLocked drops the assignment that `a` points to.
    const std::string model = a->second.Model;
    for (const CatalogModel& m : Catalog) {
      if (m.Name != model) continue;
      // Lowering a node from partner to volunteer, for example, takes an "internal" model away,
      // while a public one may stay.
      if (std::string why = whyNotLocked(node, m); !why.empty()) {
        releaseLocked(node, "trust set to " + req.Trust + "; " + why);
        break;
      }
    }
  }
  // A failed save is only logged: the change holds in memory and the answer is still 204.
  if (auto saved = saveLocked(); !saved) base::log::Error("saving controller state failed", {{"err", saved.error()}});
  base::log::Info("node trust set",
                  {{"node", node}, {"from", from}, {"to", req.Trust}, {"clearance", clearanceLocked(node)}, {"by", by}});
  w.WriteHeader(204);
}

}  // namespace garnock

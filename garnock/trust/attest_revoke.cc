// Ending attestations before their time: an operator's revocation of one node's record,
// which takes away at once the work only that record cleared the node for.
#include "base/log.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "pki/identity.h"

namespace garnock {
namespace {

constexpr int64_t kRevokeBodyLimit = 4096;

struct revokeRequest {
  std::string Reason{};
  void ReadJSON(const base::json::Reader& r) { r.get("reason", Reason); }
};

}  // namespace

bool Controller::revokeAttestLocked(const std::string& node, const std::string& reason, base::Time t) {
  auto cur = attestCur.find(node);
  if (cur == attestCur.end()) return false;
  auto rec = attestRefs.find(cur->second);
  if (rec == attestRefs.end() || !rec->second.Revoked.empty()) return false;
  rec->second.Revoked = reason;
  if (rec->second.Until > t) rec->second.Until = t;
  return true;
}

void Controller::revokeNodeAttest(base::http::ResponseWriter& w, base::http::Request& r) {
  revokeRequest req;
  auto body = r.ReadBody(kRevokeBodyLimit);
  if (refusedTooLarge(w, body)) return;
  // A body that does not read is a revocation without a reason.
  if (!body || !base::json::Decode(*body, req)) req.Reason.clear();
  const std::string why = req.Reason.empty() ? "revoked by operator" : req.Reason;
  const std::string node = r.PathValue("id");
  auto peer = pki::PeerFromState(r.tls());
  const std::string by = peer ? peer->ID : "";

  std::lock_guard lock(mu);
  const base::Time now = Now();
  if (!revokeAttestLocked(node, why, now)) return base::http::WriteError(w, "no valid token", 404);
  lapseAttestationsLocked(now);
  (void)saveLocked();
  base::log::Warn("attestation revoked", {{"node", node}, {"why", why}, {"by", by}});
  w.WriteHeader(204);
}

}  // namespace garnock

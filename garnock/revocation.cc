// Revocation and renewal on the controller: the revocation route, the long-polled list
// every component keeps a copy of, and the renewal of a certificate that is still valid.
#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/crypto/x509.h"
#include "base/http/request.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/strconv.h"
#include "garnock/api_answers.h"
#include "garnock/controller.h"
#include "pki/ca.h"
#include "pki/enroll.h"
#include "pki/identity.h"

namespace garnock {

using nlohmann::ordered_json;

namespace {
// 64 KiB, ample for one ID and a reason.
constexpr int64_t kRevokeBodyLimit = 65536;

struct revokeRequest {
  std::string ID{};      // "id"
  std::string Reason{};  // "reason"
  void ReadJSON(const base::json::Reader& r) {
    r.get("id", ID);
    r.get("reason", Reason);
  }
};

std::vector<std::string> sortedIDs(const std::map<std::string, base::Time>& set) {
  std::vector<std::string> ids;
  ids.reserve(set.size());
  for (const auto& [id, at] : set) ids.push_back(id);
  return ids;  // a std::map is already in ascending byte order
}
}  // namespace

// Returns true when the generation has moved past seen, and false on a timeout or an ended
// context. The caller reads the generation first and must not hold the controller's lock while it
// waits here.
bool wakeSignal::WaitFor(uint64_t seen, base::Duration timeout, const base::Context& ctx) const {
  // Registered before the lock is taken: a context that has already ended runs it at once.
  base::DoneCallback onDone = ctx.OnDone([this] {
    { std::lock_guard lock(mu_); }
    // Taking and dropping mu_ first means the waiter is either asleep or has yet to test its
    // condition; otherwise this call could fall between the test and the sleep and be lost.
    cv_.notify_all();
  });
  // Declared after onDone, so it is released before onDone is destroyed; the callback needs the
  // same mutex.
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout.chrono(), [&] { return gen_ != seen || ctx.Done(); }) && gen_ != seen;
}

// Needs mu held. Saving comes after the removals, and a failed save is logged while the revocation
// stays in force in memory.
void Controller::revokeLocked(const std::string& id, const std::string& reason, const std::string& by) {
  // The first revocation wins: a repeat keeps the old time and wakes nobody.
  if (revoked.count(id) != 0) return;
  revoked[id] = Now();
  // A woken revokedList still has to take mu, so it reads the set after this method's caller has
  // let go.
  revWake.Notify();
  if (tlsID) tlsID->SetRevoked(sortedIDs(revoked));
  // Drops a move whether the revoked node is its destination (the key) or its source (the value).
  std::erase_if(migrating, [&](const auto& kv) { return kv.first == id || kv.second == id; });
  nodes.erase(id);
  seen.erase(id);
  releaseLocked(id, "identity revoked");
  if (auto saved = saveLocked(); !saved) base::log::Error("saving controller state failed", {{"err", saved.error()}});
  base::log::Warn("identity revoked", {{"id", id}, {"reason", reason}, {"by", by}});
}

void Controller::revoke(base::http::ResponseWriter& w, base::http::Request& r) {
  revokeRequest req;
  auto body = r.ReadBody(kRevokeBodyLimit);
  if (!body || !base::json::Decode(*body, req) || req.ID.size() != 32) {
    return base::http::WriteError(w, "need a 32-hex-digit identity ID", 400);
  }
  auto peer = pki::PeerFromState(r.tls());
  const std::string by = peer ? peer->ID : "";
  {
    std::lock_guard lock(mu);
    if (req.ID == by) return base::http::WriteError(w, "an operator cannot revoke itself", 400);
    revokeLocked(req.ID, req.Reason, by);
  }
  // Also the answer for an ID that was revoked before, so a caller may repeat the request.
  w.WriteHeader(204);
}

// Long poll: after is the number of entries the caller holds. With 3 revoked, after=3 waits for a
// change, while after=2, or a missing or negative value, is answered at once with the full list.
void Controller::revokedList(base::http::ResponseWriter& w, base::http::Request& r) {
  size_t n;
  uint64_t wake;
  {
    std::lock_guard lock(mu);
    n = revoked.size();
    // Read under the same lock as the count, so a revocation that lands before the wait begins has
    // already moved the generation and ends the wait at once.
    wake = revWake.generation();
  }
  auto after = base::ParseInt(r.query().Get("after"));
  if (after && *after >= 0 && uint64_t(*after) >= n) {
    (void)revWake.WaitFor(wake, RevocationWait, r.context());
    if (r.context().Done()) return;  // the caller has gone; nobody to answer
  }
  // Encoded under the lock but written after it, so a slow client does not hold up the controller.
  std::string answer;
  {
    std::lock_guard lock(mu);
    pki::RevocationList list;
    list.revoked = sortedIDs(revoked);
    list.count = int64_t(list.revoked.size());
    answer = encodeJSONResp(list.ToJSON());
  }
  writeEncodedJSON(w, answer);
}

void Controller::renew(base::http::ResponseWriter& w, base::http::Request& r) {
  if (!CA) return base::http::WriteError(w, "enrollment disabled", 404);
  const base::http::TLSState* tls = r.tls();
  auto peer = pki::PeerFromState(tls);
  if (!peer) return base::http::WriteError(w, "client certificate required", 401);
  auto cert = base::crypto::Certificate::Parse(tls->peerCertificates.front());
  if (!cert || !cert->hasEd25519Key()) return base::http::WriteError(w, "client certificate required", 401);
  // Issued for the public key of the certificate presented, so the caller goes on using its
  // private key.
  auto pem = CA->Issue(cert->ed25519PublicKey(), peer->Role, CertTTL);
  if (!pem) return base::http::WriteError(w, pem.error().message(), 500);
  {
    std::lock_guard lock(mu);
    noteIssuedLocked(peer->ID, peer->Role);
  }
  base::log::Info("certificate renewed", {{"role", peer->Role}, {"id", peer->ID}});
  writeJSONResp(w, pki::EnrollResponse{*pem, CA->PEM}.ToJSON());
}

}  // namespace garnock

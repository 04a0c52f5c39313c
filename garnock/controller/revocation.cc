// Revocation and renewal on the controller: the revocation route, the long-polled list
// every component keeps a copy of, and the renewal of a certificate that is still valid.
#include <algorithm>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/crypto/x509.h"
#include "base/http/request.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/strconv.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "pki/ca.h"
#include "pki/enroll.h"
#include "pki/identity.h"

namespace garnock {

using nlohmann::ordered_json;

namespace {
constexpr int64_t kRevokeBodyLimit = 65536;

struct revokeRequest {
  std::string ID{};      // "id"
  std::string Reason{};  // "reason"
  void ReadJSON(const base::json::Reader& r) {
    r.get("id", ID);
    r.get("reason", Reason);
  }
};

// Identity IDs are written by one encoder, in lower case; a list entry in another form
// could never match a peer and would only sit in every component's copy for ever.
bool isIdentityID(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::vector<std::string> sortedIDs(const std::map<std::string, base::Time>& set) {
  std::vector<std::string> ids;
  ids.reserve(set.size());
  for (const auto& [id, at] : set) ids.push_back(id);
  return ids;  // a std::map is already in ascending byte order
}
}  // namespace

base::DoneCallback wakeSignal::OnWake(uint64_t seen, std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (gen_ == seen) {
      const uint64_t id = ++nextWaiter_;
      onWake_.emplace(id, std::move(fn));
      cv_.notify_all();  // for AwaitWaiters
      return base::DoneCallback([this, id] {
        std::function<void()> removed;  // destroyed outside the lock
        std::lock_guard lock(mu_);
        if (auto it = onWake_.find(id); it != onWake_.end()) {
          removed = std::move(it->second);
          onWake_.erase(it);
        }
      });
    }
  }
  fn();
  return base::DoneCallback();
}

void wakeSignal::AwaitWaiters(size_t n) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return onWake_.size() >= n; });
}

void Controller::revokeLocked(const std::string& id, const std::string& reason, const std::string& by) {
  if (revoked.count(id) != 0) return;
  revoked[id] = Now();
  revWake.Notify();
  if (tlsID) tlsID->SetRevoked(sortedIDs(revoked));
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
  if (refusedTooLarge(w, body)) return;
  if (!body || !base::json::Decode(*body, req) || !isIdentityID(req.ID)) {
    return base::http::WriteError(w, "need a 32-hex-digit identity ID", 400);
  }
  auto peer = pki::PeerFromState(r.tls());
  const std::string by = peer ? peer->ID : "";
  {
    std::lock_guard lock(mu);
    if (req.ID == by) return base::http::WriteError(w, "an operator cannot revoke itself", 400);
    // Nothing takes an identity off the list, and every component would refuse the
    // controller from then on.
    if (tlsID && req.ID == tlsID->Self.ID) return base::http::WriteError(w, "cannot revoke the controller", 400);
    revokeLocked(req.ID, req.Reason, by);
  }
  w.WriteHeader(204);
}

void Controller::revokedList(base::http::ResponseWriter& w, base::http::Request& r) {
  size_t n;
  uint64_t wake;
  {
    std::lock_guard lock(mu);
    n = revoked.size();
    wake = revWake.generation();
  }
  auto after = base::ParseInt(r.query().Get("after"));
  if (!after || *after < 0 || uint64_t(*after) < n) return writeRevokedList(w);

  // Every component holds one of these at all times, so the wait holds no thread: the
  // answer is suspended until a revocation, RevocationWait or the caller's going away
  // ends `ctx`, and then continues on a server thread.
  struct pending {
    base::Context ctx;  // nothing else holds it while the answer is suspended
    base::DoneCallback woken, ended;
  };
  auto [ctx, cancel] = base::WithTimeout(r.context(), RevocationWait);
  auto p = std::make_shared<pending>();
  p->ctx = ctx;
  base::http::Resumer resume = w.Suspend();
  // Registered first, so the end of `ctx` always finds its way to the answer. `ctx` and
  // its callback keep each other (and `p`) alive until `ctx` ends, which the timeout
  // guarantees.
  p->ended = ctx.OnDone([this, resume, p] {
    resume.Resume([this, p](base::http::ResponseWriter& w, base::http::Request& r) {
      p->woken.reset();
      if (r.context().Done()) return;  // the caller has gone; nobody to answer
      writeRevokedList(w);
    });
  });
  p->woken = revWake.OnWake(wake, cancel);
}

void Controller::writeRevokedList(base::http::ResponseWriter& w) {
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

// The four routes a node uses: registration of its signed capability report, the poll of
// its assignment, the report of its running engine and the report of a failure. A node is
// always known by the key that signed its message, never by anything in the body.
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "pki/identity.h"

namespace garnock {
namespace {

void noContent(base::http::ResponseWriter& w) { w.WriteHeader(204); }

// Reads and opens a node's signed report into `out`; answers the refusal itself and
// returns false when the body is no envelope or the node named in the path did not sign it.
template <typename T>
bool openReport(base::Time now, base::Duration maxAge, base::http::ResponseWriter& w, base::http::Request& r,
                const std::string& id, T& out) {
  pki::Envelope env;
  if (auto read = readEnvelope(r, env); !read) {
    if (!refusedTooLarge(w, read)) base::http::WriteError(w, "bad envelope", 400);
    return false;
  }
  auto signer = pki::open(now, maxAge, &out, env);
  if (!signer || *signer != id) {
    base::http::WriteError(w, "signature does not match node", 401);
    return false;
  }
  return true;
}

}  // namespace

void Controller::registerNode(base::http::ResponseWriter& w, base::http::Request& r) {
  pki::Envelope env;
  if (auto read = readEnvelope(r, env); !read) {
    if (!refusedTooLarge(w, read)) base::http::WriteError(w, "bad envelope", 400);
    return;
  }
  Descriptor d;
  auto id = pki::open(Now(), MaxAge, &d, env);
  if (!id) {
    base::log::Warn("node rejected", {{"err", id.error()}});
    return base::http::WriteError(w, id.error().message(), 401);
  }
  if (CA) {
    auto peer = pki::PeerFromState(r.tls());
    if (!peer || peer->ID != *id) {
      return base::http::WriteError(w, "descriptor signed by a different key than the connection", 403);
    }
  }
  std::string answer;
  {
    std::lock_guard lock(mu);
    const base::Time now = Now();
    nodes[*id] = d;
    keys[*id] = env.publicKey;
    seen[*id] = now;
    // A lost node that comes back starts with a clean slate; other cooldowns stay.
    const std::string prefix = *id + "|";
    for (auto it = lostOnly.lower_bound(prefix); it != lostOnly.end() && it->first.starts_with(prefix);) {
      if (!it->second) {
        ++it;
        continue;
      }
      cooldown.erase(it->first);
      it = lostOnly.erase(it);
    }
    if (assigned.count(*id)) {
      // The engine must report again; the start-up grace counts from now.
      instances.erase(*id);
      assignedAt[*id] = now;
    }
    replanLocked();
    if (auto saved = saveLocked(); !saved) base::log::Error("saving controller state failed", {{"err", saved.error()}});
    answer = encodeJSONResp(RegisterAnswer{*id}.ToJSON());
  }
  base::log::Info("node admitted", {{"id", *id}, {"name", d.Node}, {"os", d.OS}});
  writeEncodedJSON(w, answer);
}

void Controller::assignment(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string id = r.PathValue("id");
  std::string answer;
  {
    std::lock_guard lock(mu);
    if (nodes.count(id)) {
      seen[id] = Now();
      if (returnLostOnPollLocked(id)) (void)saveLocked();
    }
    auto it = assigned.find(id);
    if (it != assigned.end()) {
      Assignment copy = it->second;
      copy.MaxClass = clearanceLocked(id);
      copy.Manifest = copy.Own ? ownManifestLocked(id, copy.Model) : manifestLocked(copy.Model);
      copy.Ledger = LedgerURL;
      rpcPeersLocked(copy);
      if (it->second.Role == "head" && !copy.RPC.empty() && copy.RPC != it->second.RPC) {
        it->second.RPC = copy.RPC;
        (void)saveLocked();
      }
      answer = encodeJSONResp(copy.ToJSON());
    }
  }
  if (answer.empty()) return noContent(w);
  writeEncodedJSON(w, answer);
}

void Controller::report(base::http::ResponseWriter& w, base::http::Request& r) {
  Instance inst;
  const std::string id = r.PathValue("id");
  if (!openReport(Now(), MaxAge, w, r, id, inst)) return;
  bool ok;
  {
    std::lock_guard lock(mu);
    const base::Time now = Now();
    seen[id] = now;
    auto a = assigned.find(id);
    ok = a != assigned.end() && a->second.Model == inst.Model;
    if (ok) instances[id] = {inst, now};
  }
  if (!ok) return base::http::WriteError(w, "no such assignment", 409);
  noContent(w);
}

void Controller::failure(base::http::ResponseWriter& w, base::http::Request& r) {
  FailureReport f;
  const std::string id = r.PathValue("id");
  if (!openReport(Now(), MaxAge, w, r, id, f)) return;
  bool ok;
  {
    std::lock_guard lock(mu);
    seen[id] = Now();
    auto a = assigned.find(id);
    ok = a != assigned.end() && a->second.Model == f.Model;
    if (ok) releaseLocked(id, "node reported failure: " + f.Reason);
  }
  if (!ok) return base::http::WriteError(w, "no such assignment", 409);
  noContent(w);
}

}  // namespace garnock

// Recovery codes: the one secret an account is handed with its first key, which later
// replaces every key of the account. Only the code's hash is kept, and a code is shown
// once: a change whose save fails is taken back whole, so the old code keeps working.
#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/http/request.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "garnock/access/apikeys.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "garnock/controller/join_tokens.h"
#include "garnock/ledger/undo_log.h"
#include "pki/identity.h"

namespace garnock {
namespace {

constexpr int64_t kRecoverBodyLimit = 4096;

struct recoverRequest {
  std::string Account{};
  std::string Code{};
  void ReadJSON(const base::json::Reader& r) {
    r.get("account", Account);
    r.get("code", Code);
  }
};

// The answer of a recovery: the new key as sign-up hands it, its new code, and the keys
// that were switched off (an empty list when there were none).
struct RecoveredAccount {
  SignupResponse Key{};
  std::vector<std::string> Revoked{};

  nlohmann::ordered_json ToJSON() const {
    nlohmann::ordered_json o = Key.ToJSON();  // ends with the new recovery code
    o["revoked_keys"] = nlohmann::ordered_json::array();
    for (const std::string& id : Revoked) o["revoked_keys"].push_back(id);
    return o;
  }
};

}  // namespace

std::string Controller::newRecoveryLocked(const std::string& tenant) {
  std::string code = "rc-" + base::HexEncode(base::crypto::RandomBytes(16));
  recovery[tenant] = recoveryRecord{.Hash = HashAPIKey(code), .Created = Now()};
  return code;
}

void Controller::issueRecovery(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string tenant = r.PathValue("tenant");
  std::string code;
  {
    std::lock_guard lock(mu);
    if (ownKeysLocked(tenant).empty()) return base::http::WriteError(w, "no such account", 404);
    // The replaced code stays valid until the new one is saved: nobody has the new one yet.
    undoLog undo;
    undo.keep(recovery, tenant);
    code = newRecoveryLocked(tenant);
    if (auto saved = saveLocked(); !saved) {
      undo.undo();
      base::log::Error("saving controller state failed", {{"err", saved.error()}});
      return base::http::WriteError(w, "could not persist", 500);
    }
  }
  base::log::Info("recovery code replaced", {{"tenant", tenant}});
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  base::json::Put(out, "recovery_code", code);
  writeJSONResp(w, out);
}

void Controller::recoverAccount(base::http::ResponseWriter& w, base::http::Request& r) {
  recoverRequest req;
  auto body = r.ReadBody(kRecoverBodyLimit);
  if (refusedTooLarge(w, body)) return;
  if (!body || !base::json::Decode(*body, req)) return base::http::WriteError(w, "bad request", 400);
  if (!validAccountName(req.Account)) {
    return base::http::WriteError(w, "account: 1-63 lowercase letters, digits, . _ -", 400);
  }
  auto peer = pki::PeerFromState(r.tls());
  const std::string via = peer ? peer->ID : "";
  const std::string hash = HashAPIKey(base::TrimSpace(req.Code));
  RecoveredAccount out;
  {
    std::lock_guard lock(mu);
    auto rec = recovery.find(req.Account);
    if (rec == recovery.end() || !base::crypto::ConstantTimeEqual(hash, rec->second.Hash)) {
      base::log::Warn("account recovery refused", {{"account", req.Account}, {"via", via}});
      return base::http::WriteError(w, "invalid account or recovery code", 401);
    }
    const auto keys = ownKeysLocked(req.Account);  // by key ID
    if (keys.empty()) return base::http::WriteError(w, "no such account", 404);

    // Taken back whole when the save fails: the new key and code were never delivered,
    // and the account must stay recoverable with the code it has.
    undoLog undo;
    for (const APIKey& k : keys) {
      if (k.Disabled) continue;
      undo.keep(apiKeys, k.ID);
      apiKeys[k.ID].Disabled = true;
      out.Revoked.push_back(k.ID);
    }
    undo.keep(recovery, req.Account);
    recovery.erase(req.Account);
    auto [text, key] = newAPIKeyLocked(req.Account, keys.front().Class, keys.front().RPM, "recovered");
    const std::string code = newRecoveryLocked(req.Account);
    if (auto saved = saveLocked(); !saved) {
      undo.undo();
      apiKeys.erase(key.ID);
      base::log::Error("saving controller state failed", {{"err", saved.error()}});
      return base::http::WriteError(w, "could not persist", 500);
    }
    out.Key = SignupResponse{.Tenant = req.Account, .KeyID = key.ID, .Key = text, .Hash = key.Hash,
                             .Class = key.Class, .RPM = key.RPM, .RecoveryCode = code};
  }
  base::log::Info("account recovered", {{"tenant", req.Account},
                                        {"key", out.Key.KeyID},
                                        {"retired", int64_t(out.Revoked.size())},
                                        {"via", via}});
  writeJSONResp(w, out.ToJSON());
}

}  // namespace garnock

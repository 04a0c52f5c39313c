// Key rotation by e-mail code: a person who lost or leaked a key proves the account's
// address and gets a new key, while the old keys (all of them, or one device's) stop
// working. Delegated keys are never touched.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/http/request.h"
#include "base/json.h"
#include "base/log.h"
#include "garnock/access/apikeys.h"
#include "garnock/access/email.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "garnock/ledger/undo_log.h"

namespace garnock {
namespace {

constexpr int64_t kRotateBodyLimit = 2048;
constexpr int64_t kRotatedKeyMinRPM = 30;

struct keyRotateRequest {
  std::string Email{};
  std::string Code{};
  std::string Device{};
  void ReadJSON(const base::json::Reader& r) {
    r.get("email", Email);
    r.get("code", Code);
    r.get("device", Device);
  }
};

}  // namespace

void Controller::rotateKey(base::http::ResponseWriter& w, base::http::Request& r) {
  keyRotateRequest req;
  auto body = r.ReadBody(kRotateBodyLimit);
  if (refusedTooLarge(w, body)) return;
  std::string email;
  if (body && base::json::Decode(*body, req)) email = normalizeEmail(req.Email);
  if (email.empty()) return base::http::WriteError(w, "need an e-mail address and its code", 400);
  // A device ID that is not one is ignored, and the rotation covers every key.
  const std::string binding = validDeviceID(req.Device) ? deviceBinding(req.Device) : "";
  SignupResponse out;
  std::vector<std::string> revoked;
  {
    std::lock_guard lock(mu);
    // Kept before the check: a rotation that cannot be saved gives the code back, so the
    // same code works on the retry. A refusal keeps what the check did (a wrong try
    // counted, or a right code used up).
    undoLog undo;
    undo.keep(emailCodes, email);
    if (auto ok = checkEmailCodeLocked(email, req.Code); !ok) {
      return base::http::WriteError(w, ok.error().message(), 403);
    }
    auto owner = emails.find(email);
    if (owner == emails.end()) return base::http::WriteError(w, "the code is wrong or expired", 403);
    const std::string tenant = owner->second;
    if (auto a = accounts.find(tenant); a != accounts.end() && a->second && !a->second->MergedInto.empty()) {
      return base::http::WriteError(w, "this account was merged into another; use that account's e-mail", 409);
    }
    int64_t rpm = kRotatedKeyMinRPM;
    std::string name;
    for (const APIKey& k : ownKeysLocked(tenant)) {
      if (!binding.empty() && k.Device != binding) continue;
      if (!k.Disabled) {
        revoked.push_back(k.ID);
        rpm = std::max(kRotatedKeyMinRPM, k.RPM);
      }
      if (!binding.empty()) name = k.Name;
      undo.keep(apiKeys, k.ID);
      apiKeys[k.ID].Disabled = true;
    }
    auto [text, key] = newAPIKeyLocked(tenant, "public", rpm, "key changed with e-mail code");
    if (!binding.empty()) {
      APIKey& stored = apiKeys[key.ID];
      stored.Device = binding;
      stored.Name = name;
    }
    if (auto saved = saveLocked(); !saved) {
      undo.undo();
      apiKeys.erase(key.ID);
      base::log::Error("saving controller state failed", {{"err", saved.error()}});
      return base::http::WriteError(w, "could not persist", 500);
    }
    out = SignupResponse{.Tenant = tenant, .KeyID = key.ID, .Key = text, .Hash = key.Hash, .Class = key.Class,
                         .RPM = key.RPM};
  }
  base::log::Info("api keys changed with e-mail code",
                  {{"tenant", out.Tenant}, {"key", out.KeyID}, {"retired", int64_t(revoked.size())}});
  nlohmann::ordered_json o = out.ToJSON();
  o["revoked_keys"] = revoked.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(revoked);
  writeJSONResp(w, o);
}

}  // namespace garnock

// API keys: made here, kept as hashes, listed for the gateway with their effective limits,
// and disabled by operators.
#include "garnock/access/apikeys.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/http/request.h"
#include "base/json_write.h"
#include "base/log.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "garnock/controller/join_tokens.h"
#include "garnock/records/data_class.h"
#include "pki/identity.h"

namespace garnock {

using base::json::Put;
using base::json::PutUnlessEmpty;
using nlohmann::ordered_json;

namespace {
constexpr int64_t kKeyBodyLimit = 4096;
// The limit itself is allowed: 100000 passes and 100001 is refused.
constexpr int64_t kMaxKeyRPM = 100000;
}  // namespace

// A digest of 32 bytes gives 64 hex digits. There is no salt, so the same text hashes to the same
// value each time.
std::string HashAPIKey(std::string_view text) { return base::HexEncode(base::crypto::SHA256(text)); }

ordered_json SignupResponse::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "account", Tenant);
  Put(o, "key_id", KeyID);
  Put(o, "api_key", Key);
  Put(o, "credits", Credits);
  Put(o, "key_hash", Hash);
  Put(o, "class", Class);
  Put(o, "rpm", RPM);
  PutUnlessEmpty(o, "recovery_code", RecoveryCode);
  return o;
}

// The names must match those in ToJSON, or a written answer would not read back into the same
// fields.
void SignupResponse::ReadJSON(const base::json::Reader& r) {
  r.get("account", Tenant);
  r.get("key_id", KeyID);
  r.get("api_key", Key);
  r.get("credits", Credits);
  r.get("key_hash", Hash);
  r.get("class", Class);
  r.get("rpm", RPM);
  r.get("recovery_code", RecoveryCode);
}

ordered_json APIKeyRequest::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "tenant", Tenant);
  Put(o, "class", Class);
  Put(o, "rpm", RPM);
  PutUnlessEmpty(o, "note", Note);
  return o;
}

void APIKeyRequest::ReadJSON(const base::json::Reader& r) {
  r.get("tenant", Tenant);
  r.get("class", Class);
  r.get("rpm", RPM);
  r.get("note", Note);
}

ordered_json OwnKey::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "id", ID);
  PutUnlessEmpty(o, "note", Note);
  PutUnlessEmpty(o, "disabled", Disabled);
  PutUnlessEmpty(o, "delegated", Delegated);
  // A zero time means the event has not been recorded, so the field is left out rather than
  // written as a date.
  if (!Created.IsZero()) Put(o, "created", Created);
  if (!LastUsed.IsZero()) Put(o, "last_used", LastUsed);
  return o;
}

// Needs `mu` held. The key goes into apiKeys but is not saved, so the caller has to call
// saveLocked and erase the entry if that fails. The arguments are stored as given; checking them
// is the caller's task. The returned text is the only copy, since APIKey keeps just the hash.
std::pair<std::string, APIKey> Controller::newAPIKeyLocked(const std::string& tenant, const std::string& cls,
                                                           int64_t rpm, const std::string& note) {
  std::string text;
  APIKey k;
  // Keys are stored under a 12-digit prefix of their hash: a key whose prefix is taken
  // would replace another key, maybe another tenant's, so it is drawn again.
  do {
    // 32 random bytes become 64 hex digits, so with the seven characters of the prefix a key has
    // 71.
    text = "sk-tam-" + base::HexEncode(base::crypto::RandomBytes(32));
    k.Hash = HashAPIKey(text);
    k.ID = k.Hash.substr(0, 12);
  } while (apiKeys.count(k.ID));
  k.Tenant = tenant;
  k.Class = cls;
  k.RPM = rpm;
  k.Note = note;
  k.Created = Now();
  // The map gets a copy, because k itself is moved into the result on the next line.
  apiKeys[k.ID] = k;
  return {std::move(text), std::move(k)};
}

// The name is compared as given; merged accounts are not followed here.
std::vector<APIKey> Controller::tenantKeysLocked(const std::string& tenant) const {
  std::vector<APIKey> out;
  for (const auto& [id, k] : apiKeys) {
    if (k.Tenant == tenant) out.push_back(k);
  }
  return out;  // the map's order is the IDs' byte order
}

// Drops the keys that carry a grant, that is the delegated ones. Disabled keys stay in the result.
std::vector<APIKey> Controller::ownKeysLocked(const std::string& tenant) const {
  auto out = tenantKeysLocked(tenant);
  std::erase_if(out, [](const APIKey& k) { return k.Grant.has_value(); });
  return out;
}

// Finds the key that stands for a machine: the key itself if it has a Device, or, for a key with a
// grant, the key the grant came from. An empty result means there is none, or that a key on the
// way belongs to another tenant. Disabled is not looked at.
std::string Controller::machineKeyLocked(const std::string& keyID, const std::string& tenant) const {
  auto it = apiKeys.find(keyID);
  if (it == apiKeys.end() || it->second.Tenant != tenant) return "";
  const APIKey& k = it->second;
  if (!k.Grant) return k.Device.empty() ? "" : k.ID;
  auto from = apiKeys.find(k.Grant->From);
  // The source key must not carry a grant itself, so the search takes one step at most and cannot
  // run in a loop.
  if (from == apiKeys.end() || from->second.Tenant != tenant || from->second.Grant || from->second.Device.empty()) {
    return "";
  }
  return from->second.ID;
}

void Controller::issueAPIKey(base::http::ResponseWriter& w, base::http::Request& r) {
  APIKeyRequest req;
  auto body = r.ReadBody(kKeyBodyLimit);
  // This has to come before the general check, which would answer 400 for any body that could not
  // be read.
  if (refusedTooLarge(w, body)) return;
  if (!body || !base::json::Decode(*body, req)) return base::http::WriteError(w, "bad request", 400);
  if (!validAccountName(req.Tenant)) return base::http::WriteError(w, "tenant: lowercase letters, digits, . _ -", 400);
  // A negative rank marks a class name that is not known.
  if (DataClassRank(req.Class) < 0) {
    return base::http::WriteError(w, "class must be public, internal, confidential or secret", 400);
  }
  if (req.RPM < 0 || req.RPM > kMaxKeyRPM) return base::http::WriteError(w, "rpm out of range", 400);
  auto peer = pki::PeerFromState(r.tls());
  // Used for the log only; it stays empty when the connection shows no peer identity.
  const std::string by = peer ? peer->ID : "";
  std::string text, id;
  {
    // One lock spans insert, save and undo, so no other holder of `mu` can see a key that is then
    // taken back.
    std::lock_guard lock(mu);
    auto made = newAPIKeyLocked(req.Tenant, req.Class, req.RPM, req.Note);
    text = std::move(made.first);
    id = made.second.ID;
    if (auto saved = saveLocked(); !saved) {
      // A key that was never stored must not be shown.
      apiKeys.erase(id);
      base::log::Error("saving controller state failed", {{"err", saved.error()}});
      return base::http::WriteError(w, "could not persist key", 500);
    }
  }
  // The log gets the ID and never the key text, which goes only into the answer below.
  base::log::Info("api key issued",
                  {{"id", id}, {"tenant", req.Tenant}, {"class", req.Class}, {"rpm", req.RPM}, {"by", by}});
  writeJSONResp(w, ordered_json{{"id", id}, {"key", text}});
}

void Controller::disableAPIKey(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string id = r.PathValue("id");
  auto peer = pki::PeerFromState(r.tls());
  std::string tenant;
  {
    std::lock_guard lock(mu);
    auto it = apiKeys.find(id);
    if (it == apiKeys.end()) return base::http::WriteError(w, "no such key", 404);
    it->second.Disabled = true;
    // Copied out because the iterator must not be used once the lock is released.
    tenant = it->second.Tenant;
    if (auto saved = saveLocked(); !saved) base::log::Error("saving controller state failed", {{"err", saved.error()}});
  }
  base::log::Warn("api key disabled", {{"id", id}, {"tenant", tenant}, {"by", peer ? peer->ID : ""}});
  w.WriteHeader(204);
}

void Controller::listAPIKeys(base::http::ResponseWriter& w, base::http::Request&) {
  std::vector<APIKey> list;
  {
    std::lock_guard lock(mu);
    list.reserve(apiKeys.size());
    for (const auto& [id, k] : apiKeys) {
      APIKey copy = k;
      TenantLimits own;
      if (auto l = limits.find(k.Tenant); l != limits.end()) own = l->second;
      // The tenant's own RPM replaces the key's, and without one the key's figure stands, as there
      // is no default to fall back on here. TPM and TPD do fall back to DefaultLimits. The changes
      // go to the copy, so the stored key keeps its RPM.
      if (own.RPM > 0) copy.RPM = own.RPM;
      copy.TPM = own.TPM > 0 ? own.TPM : DefaultLimits.TPM;
      copy.TPD = own.TPD > 0 ? own.TPD : DefaultLimits.TPD;
      list.push_back(std::move(copy));
    }
  }
  std::sort(list.begin(), list.end(), [](const APIKey& a, const APIKey& b) { return a.ID < b.ID; });
  // The JSON is built from the copies, outside the lock.
  ordered_json out = ordered_json::array();
  for (const APIKey& k : list) out.push_back(k.ToJSON());
  writeJSONResp(w, out);
}

}  // namespace garnock

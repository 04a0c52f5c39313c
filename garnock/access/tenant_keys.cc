// A tenant's own keys, managed through the gateway on the tenant's behalf: list, add,
// disable, rename, and sign out every other key. The gateway names the caller's own
// account in the path.
#include <nlohmann/json.hpp>

#include "base/http/request.h"
#include "base/log.h"
#include "base/strings.h"
#include "garnock/access/apikeys.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"

namespace garnock {
namespace {

// Roomy for either body: 100 code points take at most 400 bytes in UTF-8, or 1200 if each is
// escaped as a surrogate pair.
constexpr int64_t kKeyBodyLimit = 4096;
constexpr size_t kMaxNote = 100;
// Counts active keys only, so disabling one makes room: with 9 active a tenth is added, with 10
// the answer is 409.
constexpr size_t kMaxOwnKeys = 10;

// Code points, not bytes: a note of 100 Chinese characters is 100 long.
size_t codePoints(std::string_view s) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx). "é" is C3 A9: C3 counts,
  // A9 does not, which gives 1. Malformed text is not detected.
  size_t n = 0;
  for (unsigned char ch : s) {
    if ((ch & 0xC0) != 0x80) ++n;
  }
  return n;
}

struct noteBody {
  std::string Note{};
  void ReadJSON(const base::json::Reader& r) { r.get("note", Note); }
};

struct keepBody {
  std::string Keep{};
  void ReadJSON(const base::json::Reader& r) { r.get("keep", Keep); }
};

size_t activeCount(const std::vector<APIKey>& keys) {
  size_t n = 0;
  for (const APIKey& k : keys) n += k.Disabled ? 0 : 1;
  return n;
}

// The caller must hold mu. A failed save is only logged, and the caller goes on to its normal
// answer.
void saveOrLog(Controller& c) {
  if (auto saved = c.saveLocked(); !saved) base::log::Error("saving controller state failed", {{"err", saved.error()}});
}

}  // namespace

void Controller::listTenantKeys(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string tenant = r.PathValue("tenant");
  // Encoded under the lock but written after it is released, so a slow client does not hold up the
  // controller.
  std::string answer;
  {
    std::lock_guard lock(mu);
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const APIKey& k : tenantKeysLocked(tenant)) {
      OwnKey row{.ID = k.ID, .Note = k.Note, .Disabled = k.Disabled, .Delegated = k.Grant.has_value(),
                 .Created = k.Created};
      // Last use is kept apart from the key record; a key without an entry there leaves the field
      // at its default.
      if (auto used = keyLastUsed.find(k.ID); used != keyLastUsed.end()) row.LastUsed = used->second;
      out.push_back(row.ToJSON());
    }
    answer = encodeJSONResp(out);
  }
  writeEncodedJSON(w, answer);
}

void Controller::addTenantKey(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string tenant = r.PathValue("tenant");
  noteBody req;
  auto body = r.ReadBody(kKeyBodyLimit);
  if (refusedTooLarge(w, body)) return;
  // The note is optional here, so an unreadable body means no note. Clearing also drops anything a
  // failed decode had already filled in.
  if (!body || !base::json::Decode(*body, req)) req.Note.clear();
  const std::string note(base::TrimSpace(req.Note));
  if (codePoints(note) > kMaxNote) return base::http::WriteError(w, "note too long", 400);
  SignupResponse out;
  {
    std::lock_guard lock(mu);
    const auto own = ownKeysLocked(tenant);
    const size_t active = activeCount(own);
    // An account needs an active key to get another one. This check also guarantees that `last`
    // below is not null.
    if (active == 0) return base::http::WriteError(w, "no such account", 404);
    if (active >= kMaxOwnKeys) return base::http::WriteError(w, "too many keys; disable one first", 409);
    const APIKey* last = nullptr;
    for (const APIKey& k : own) {
      // The new key takes its class and rate from the last active key in the list. The pointer
      // leads into the local copy `own`, so adding to apiKeys cannot invalidate it.
      if (!k.Disabled) last = &k;
    }
    auto [text, k] = newAPIKeyLocked(tenant, last->Class, last->RPM, note);
    if (auto saved = saveLocked(); !saved) {
      // Taken back out, so that no working key stays in memory whose text the caller never
      // received.
      apiKeys.erase(k.ID);
      base::log::Error("saving controller state failed", {{"err", saved.error()}});
      return base::http::WriteError(w, "could not persist", 500);
    }
    out = SignupResponse{.Tenant = tenant, .KeyID = k.ID, .Key = text, .Hash = k.Hash, .Class = k.Class, .RPM = k.RPM};
  }
  // The log gets the key's ID; its text goes out in the answer alone.
  base::log::Info("api key added by its account", {{"tenant", tenant}, {"key", out.KeyID}});
  writeJSONResp(w, out.ToJSON());
}

void Controller::disableTenantKey(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string tenant = r.PathValue("tenant");
  const std::string id = r.PathValue("id");
  {
    std::lock_guard lock(mu);
    auto it = apiKeys.find(id);
    // Another tenant's key gets the same answer as an unknown one, so IDs cannot be probed.
    if (it == apiKeys.end() || it->second.Tenant != tenant) return base::http::WriteError(w, "no such key", 404);
    APIKey& k = it->second;
    // With one active key left the count is 1 and the request is refused, as addTenantKey could
    // not give the account a new one. Delegated keys are exempt, and so is a key already disabled:
    // repeating the call answers 204 again.
    if (!k.Disabled && !k.Grant && activeCount(ownKeysLocked(tenant)) <= 1) {
      return base::http::WriteError(w, "this is the account's last active key", 409);
    }
    k.Disabled = true;
    saveOrLog(*this);
  }
  base::log::Info("api key disabled by its account", {{"tenant", tenant}, {"key", id}});
  w.WriteHeader(204);
}

void Controller::renameTenantKey(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string tenant = r.PathValue("tenant");
  const std::string id = r.PathValue("id");
  noteBody req;
  auto body = r.ReadBody(kKeyBodyLimit);
  if (refusedTooLarge(w, body)) return;
  // Stricter than adding: taking an unreadable body for an empty note would wipe the existing one.
  // A note sent empty is accepted and clears it.
  if (!body || !base::json::Decode(*body, req)) return base::http::WriteError(w, "bad request", 400);
  const std::string note(base::TrimSpace(req.Note));
  if (codePoints(note) > kMaxNote) return base::http::WriteError(w, "note too long", 400);
  std::lock_guard lock(mu);
  auto it = apiKeys.find(id);
  // A delegated key counts as unknown here, although disableTenantKey does accept it.
  if (it == apiKeys.end() || it->second.Tenant != tenant || it->second.Grant) {
    return base::http::WriteError(w, "no such key", 404);
  }
  it->second.Note = note;
  if (auto saved = saveLocked(); !saved) {
    base::log::Error("saving controller state failed", {{"err", saved.error()}});
    return base::http::WriteError(w, "could not persist", 500);
  }
  w.WriteHeader(204);
}

void Controller::revokeOtherTenantKeys(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string tenant = r.PathValue("tenant");
  keepBody req;
  auto body = r.ReadBody(kKeyBodyLimit);
  if (refusedTooLarge(w, body)) return;
  if (!body || !base::json::Decode(*body, req) || req.Keep.empty()) {
    return base::http::WriteError(w, R"(send JSON {"keep": key id})", 400);
  }
  std::vector<std::string> revoked;
  {
    std::lock_guard lock(mu);
    auto kept = apiKeys.find(req.Keep);
    // The kept key must be the tenant's own and active. Otherwise the loop below could disable
    // everything and leave the account without a key.
    if (kept == apiKeys.end() || kept->second.Tenant != tenant || kept->second.Grant || kept->second.Disabled) {
      return base::http::WriteError(w, "no such active key", 404);
    }
    for (const APIKey& k : ownKeysLocked(tenant)) {
      if (k.Disabled || k.ID == req.Keep) continue;
      // The listed keys are copies, so the flag has to be set in apiKeys by ID.
      apiKeys[k.ID].Disabled = true;
      revoked.push_back(k.ID);
    }
    // With nothing to disable the save is skipped, and the answer is an empty list.
    if (!revoked.empty()) {
      if (auto saved = saveLocked(); !saved) {
        base::log::Error("saving controller state failed", {{"err", saved.error()}});
        return base::http::WriteError(w, "could not persist", 500);
      }
    }
  }
  base::log::Info("account signed out its other keys",
                  {{"tenant", tenant}, {"kept", req.Keep}, {"revoked", int64_t(revoked.size())}});
  writeJSONResp(w, nlohmann::ordered_json{{"revoked", revoked}});
}

}  // namespace garnock

// Issuing one-time join tokens and forgetting them a day after they expire.
#include "garnock/controller/join_tokens.h"

#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/http/request.h"
#include "base/json_write.h"
#include "base/log.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "pki/identity.h"

namespace garnock {

using base::json::Put;
using base::json::PutUnlessEmpty;
using nlohmann::ordered_json;

namespace {
// Issues join tokens over HTTP and drops stale ones from the controller's state. issueToken checks
// the decoded request field by field before it takes mu, then stores the record under the hash of
// a fresh random text, prunes and saves in one locked section. The text itself goes only into the
// answer, which is written after the save succeeded and the lock was released.
constexpr int64_t kTokenBodyLimit = 65536;
const base::Duration kMaxTokenTTL = base::kHour * 24 * 7;
// A used or unused token is kept this long past its expiry, so a late attempt is told
// "join token expired" rather than "invalid join token for this role".
const base::Duration kTokenKeep = base::kHour * 24;

bool tokenRole(std::string_view role) {
  return role == "node" || role == "relay" || role == "ledger" || role == "gateway" || role == "operator";
}
}  // namespace

std::string tokenHash(std::string_view text) { return base::HexEncode(base::crypto::SHA256(text)); }

std::string newJoinTokenText() { return "jt1." + base::HexEncode(base::crypto::RandomBytes(24)); }

bool validAccountName(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  auto alnum = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'); };
  if (!alnum(name[0])) return false;
  // A one-character name leaves an empty rest here and passes on its first character alone.
  for (char ch : name.substr(1)) {
    if (!alnum(ch) && ch != '.' && ch != '_' && ch != '-') return false;
  }
  return true;
}

ordered_json TokenRequest::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "role", Role);
  Put(o, "ttl", TTL);
  PutUnlessEmpty(o, "bind_id", BindID);
  PutUnlessEmpty(o, "note", Note);
  PutUnlessEmpty(o, "trust", Trust);
  PutUnlessEmpty(o, "owner", Owner);
  return o;
}

void TokenRequest::ReadJSON(const base::json::Reader& r) {
  r.get("role", Role);
  r.get("ttl", TTL);
  r.get("bind_id", BindID);
  r.get("note", Note);
  r.get("trust", Trust);
  r.get("owner", Owner);
}

ordered_json TokenResponse::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "token", Token);
  Put(o, "expires", Expires);
  return o;
}

void TokenResponse::ReadJSON(const base::json::Reader& r) {
  r.get("token", Token);
  r.get("expires", Expires);
}

void Controller::pruneTokensLocked() {
  const base::Time now = Now();
  // Needs mu held, as it edits the shared map. The comparison is strict: a token that expired
  // Monday at 12:00 survives a prune at exactly 12:00 on Tuesday and goes at the next one after
  // that.
  std::erase_if(tokens, [&](const auto& kv) { return kv.second.Expires + kTokenKeep < now; });
}

void Controller::issueToken(base::http::ResponseWriter& w, base::http::Request& r) {
  TokenRequest req;
  auto body = r.ReadBody(kTokenBodyLimit);
  // A true result ends the request here, before the body is decoded.
  if (refusedTooLarge(w, body)) return;
  if (!body || !base::json::Decode(*body, req)) return base::http::WriteError(w, "bad request", 400);
  if (!tokenRole(req.Role)) return base::http::WriteError(w, "unknown role", 400);
  // TTL is in nanoseconds, so one hour is 3600000000000. Exactly 7 days is still accepted, and the
  // upper bound also keeps the expiry sum below from overflowing.
  if (req.TTL <= 0 || req.TTL > kMaxTokenTTL.nanoseconds()) {
    return base::http::WriteError(w, "ttl must be between 0 and 7 days", 400);
  }
  if (!req.BindID.empty() && req.BindID.size() != 32) {
    return base::http::WriteError(w, "bind_id must be a 32-hex-digit identity ID", 400);
  }
  // The default is filled in before the check, so an omitted trust passes it and is stored and
  // logged as "volunteer".
  if (req.Trust.empty()) req.Trust = "volunteer";
  if (req.Trust != "volunteer" && req.Trust != "partner" && req.Trust != "owned") {
    return base::http::WriteError(w, "trust must be volunteer, partner or owned (tee needs attestation)", 400);
  }
  std::string text = newJoinTokenText();
  if (!req.Owner.empty() && (req.Role != "node" || !validAccountName(req.Owner))) {
    return base::http::WriteError(w, "owner: an account name, for node tokens", 400);
  }
  auto peer = pki::PeerFromState(r.tls());
  joinToken t;
  t.Role = req.Role;
  t.BindID = req.BindID;
  t.Note = req.Note;
  t.Trust = req.Trust;
  t.Owner = req.Owner;
  t.Issuer = peer ? peer->ID : "";
  {
    // One lock spans insert, prune and save, so the saved state already holds the new token and
    // lacks the pruned ones.
    std::lock_guard lock(mu);
    t.Expires = Now() + base::Duration::Nanoseconds(req.TTL);
    tokens[tokenHash(text)] = t;
    pruneTokensLocked();
    // On failure the caller gets a 500 and never sees the text.
    if (auto saved = saveLocked(); !saved) {
      base::log::Error("saving controller state failed", {{"err", saved.error()}});
      return base::http::WriteError(w, "could not persist token", 500);
    }
  }
  base::log::Info("join token issued", {{"role", t.Role},
                                        {"trust", t.Trust},
                                        {"expires", t.Expires.RFC3339()},
                                        {"bind_id", t.BindID},
                                        {"note", t.Note},
                                        {"by", t.Issuer}});
  writeJSONResp(w, TokenResponse{text, t.Expires}.ToJSON());
}

}  // namespace garnock

// Invites: operators issue codes that each make a number of accounts, list them with
// their status, and revoke them. The code is answered once; the state holds its digest.
#include "garnock/access/invites.h"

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
#include "garnock/ledger/undo_log.h"
#include "pki/identity.h"

namespace garnock {

using base::json::Put;
using base::json::PutUnlessEmpty;
using nlohmann::ordered_json;

namespace {

// Issues, lists and revokes invite codes, which live in the invites map under mu. The map is keyed
// by the digest of the code, and the start of that digest serves as the invite's ID, so an entry
// can be found without knowing its code. Issuing and revoking change memory first and then save;
// an undoLog notes the entry beforehand and puts it back if the save fails. The code itself leaves
// in the answer to issueInvite, and the list shows just the ID.
constexpr int64_t kInviteBodyLimit = 4096;
constexpr int64_t kMaxUses = 10000;
constexpr base::Duration kMaxTTL = base::kHour * 24 * 90;
constexpr double kMaxCredits = 1e9;
constexpr int64_t kMaxRPM = 100000;

// Serves a first revocation and a repeated one alike, so a client that retries sees the same
// answer.
ordered_json revokedAnswer(const std::string& id) { return ordered_json{{"status", "revoked"}, {"id", id}}; }

}  // namespace

ordered_json InviteRequest::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "credits", Credits);
  Put(o, "uses", Uses);
  Put(o, "ttl", TTL);
  Put(o, "rpm", RPM);
  PutUnlessEmpty(o, "note", Note);
  return o;
}

void InviteRequest::ReadJSON(const base::json::Reader& r) {
  r.get("credits", Credits);
  r.get("uses", Uses);
  r.get("ttl", TTL);
  r.get("rpm", RPM);
  r.get("note", Note);
}

ordered_json InviteResponse::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "code", Code);
  Put(o, "id", ID);
  Put(o, "expires", Expires);
  return o;
}

void InviteResponse::ReadJSON(const base::json::Reader& r) {
  r.get("code", Code);
  r.get("id", ID);
  r.get("expires", Expires);
}

ordered_json InviteView::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "id", ID);
  Put(o, "credits", Credits);
  Put(o, "uses", Uses);
  Put(o, "used", Used);
  Put(o, "rpm", RPM);
  PutUnlessEmpty(o, "note", Note);
  Put(o, "issuer", Issuer);
  Put(o, "created", Created);
  Put(o, "expires", Expires);
  Put(o, "status", Status);
  PutUnlessEmpty(o, "tenants", Tenants);
  return o;
}

std::string Controller::inviteStatusLocked(const invite& inv) const {
  // The order decides what is shown when several apply: a revoked invite that is also used up
  // reads "revoked", and one both used up and past its end reads "used up".
  if (inv.Revoked) return "revoked";
  if (inv.Used >= inv.Uses) return "used up";
  // The comparison is strict, so an invite is still valid at the very instant of its Expires.
  if (Now().After(inv.Expires)) return "expired";
  return "valid";
}

void Controller::issueInvite(base::http::ResponseWriter& w, base::http::Request& r) {
  InviteRequest req;
  auto body = r.ReadBody(kInviteBodyLimit);
  if (refusedTooLarge(w, body)) return;
  if (!body || !base::json::Decode(*body, req)) return base::http::WriteError(w, "bad request", 400);
  // TTL is a count of nanoseconds, so one day is 86400000000000. Credits are tested as `!(x >= 0)`
  // because NaN fails that comparison and is refused, whereas `x < 0` would let it pass.
  if (req.Uses < 1 || req.Uses > kMaxUses || req.TTL < 1 || req.TTL > kMaxTTL.nanoseconds() || !(req.Credits >= 0) ||
      req.Credits > kMaxCredits || req.RPM < 0 || req.RPM > kMaxRPM) {
    return base::http::WriteError(w, "need uses 1-10000, ttl up to 90 days, credits >= 0", 400);
  }
  // The issuer's name comes from the peer identity of the TLS connection, not from the body;
  // without such an identity it is stored as empty.
  auto peer = pki::PeerFromState(r.tls());
  const std::string by = peer ? peer->ID : "";
  // 16 random bytes give 32 hex digits, so a code is 36 characters long with its prefix.
  InviteResponse out{.Code = "inv-" + base::HexEncode(base::crypto::RandomBytes(16))};
  const std::string hash = tokenHash(out.Code);
  out.ID = hash.substr(0, kInviteIDLength);
  {
    std::lock_guard lock(mu);
    const base::Time now = Now();
    out.Expires = now + base::Duration::Nanoseconds(req.TTL);
    undoLog undo;
    // Has to come before the assignment: it notes that the digest has no entry yet, so that
    // undoing removes the new one.
    undo.keep(invites, hash);
    invites[hash] = invite{.Credits = req.Credits, .Uses = req.Uses, .Expires = out.Expires, .RPM = req.RPM,
                           .Note = req.Note, .Issuer = by, .Created = now};
    if (auto saved = saveLocked(); !saved) {
      // A code nobody was shown must not stay valid.
      undo.undo();
      base::log::Error("saving controller state failed", {{"err", saved.error()}});
      return base::http::WriteError(w, "could not persist", 500);
    }
  }
  base::log::Info("invite issued",
                  {{"uses", req.Uses}, {"credits", req.Credits}, {"expires", out.Expires}, {"by", by}});
  writeJSONResp(w, out.ToJSON());
}

void Controller::listInvites(base::http::ResponseWriter& w, base::http::Request&) {
  std::vector<InviteView> rows;
  {
    std::lock_guard lock(mu);
    rows.reserve(invites.size());
    for (const auto& [hash, inv] : invites) {
      // Rows are copied under the lock, status included, so sorting and encoding can run without
      // it.
      rows.push_back(InviteView{.ID = hash.substr(0, kInviteIDLength), .Credits = inv.Credits, .Uses = inv.Uses,
                                .Used = inv.Used, .RPM = inv.RPM, .Note = inv.Note, .Issuer = inv.Issuer,
                                .Created = inv.Created, .Expires = inv.Expires, .Status = inviteStatusLocked(inv),
                                .Tenants = inv.Tenants});
    }
  }
  // Newest first. Invites made at the same instant are ordered by ID, since std::sort gives equal
  // elements no fixed order.
  std::sort(rows.begin(), rows.end(), [](const InviteView& a, const InviteView& b) {
    return a.Created != b.Created ? a.Created > b.Created : a.ID < b.ID;
  });
  ordered_json out = ordered_json::array();
  for (const InviteView& v : rows) out.push_back(v.ToJSON());
  writeJSONResp(w, out);
}

void Controller::revokeInvite(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string id = r.PathValue("id");
  // The lookup below goes by prefix, so a shorter ID could hit an invite the caller did not mean,
  // and an empty one would match whichever comes first.
  if (id.size() != kInviteIDLength) return base::http::WriteError(w, "need an invite id", 400);
  auto peer = pki::PeerFromState(r.tls());
  const std::string by = peer ? peer->ID : "";
  bool already = false;
  {
    std::lock_guard lock(mu);
    // The map is sorted, so digests that begin with the ID start exactly at lower_bound; if the
    // entry there lacks the prefix, none has it. With keys starting 1a and 9c, an ID starting 5
    // lands on 9c and is answered 404.
    auto it = invites.lower_bound(id);
    if (it == invites.end() || !it->first.starts_with(id)) return base::http::WriteError(w, "no such invite", 404);
    if (it->second.Revoked) {
      already = true;
    } else {
      // Undone on a failed save: a retry that found it revoked would answer success
      // without ever saving it.
      undoLog undo;
      // Notes the entry before the flag is set; noted afterwards, the undo would restore an invite
      // that is already revoked.
      undo.keep(invites, it->first);
      it->second.Revoked = true;
      if (auto saved = saveLocked(); !saved) {
        undo.undo();
        base::log::Error("saving controller state failed", {{"err", saved.error()}});
        return base::http::WriteError(w, "could not persist", 500);
      }
    }
  }
  // A repeated revocation changes nothing, so it is not logged again.
  if (!already) base::log::Info("invite revoked", {{"id", id}, {"by", by}});
  writeJSONResp(w, revokedAnswer(id));
}

}  // namespace garnock

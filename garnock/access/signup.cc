// Sign-up with an invite code: the gateway asks on a person's behalf, and gets the new
// account's first key and recovery code, each shown this once. A free trial passes the
// trial gate first.
#include "garnock/access/signup.h"

#include <nlohmann/json.hpp>

#include "base/http/request.h"
#include "base/json_write.h"
#include "base/log.h"
#include "base/strings.h"
#include "garnock/access/apikeys.h"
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
constexpr int64_t kSignupBodyLimit = 4096;
}  // namespace

// The code and the account are written even when empty; the trial members appear only when set.
ordered_json SignupRequest::ToJSON() const {
  ordered_json o = ordered_json::object();
  Put(o, "invite_code", Code);
  Put(o, "account", Tenant);
  PutUnlessEmpty(o, "trial_challenge", TrialChallenge);
  PutUnlessEmpty(o, "trial_source", TrialSource);
  PutUnlessEmpty(o, "trial_per_source", TrialPerSource);
  PutUnlessEmpty(o, "trial_per_day", TrialPerDay);
  return o;
}

void SignupRequest::ReadJSON(const base::json::Reader& r) {
  r.get("invite_code", Code);
  r.get("account", Tenant);
  r.get("trial_challenge", TrialChallenge);
  r.get("trial_source", TrialSource);
  r.get("trial_per_source", TrialPerSource);
  r.get("trial_per_day", TrialPerDay);
}

// Checks the name, the invite, whether the name is free and, for a trial, the gate; only then does
// it change state. From the invite check to the journal all runs under one hold of mu, so two
// sign-ups cannot take the same last use or the same name.
void Controller::signup(base::http::ResponseWriter& w, base::http::Request& r) {
  SignupRequest req;
  auto body = r.ReadBody(kSignupBodyLimit);
  if (refusedTooLarge(w, body)) return;
  if (!body || !base::json::Decode(*body, req)) return base::http::WriteError(w, "bad request", 400);
  // Names beginning with "audit" are kept back, and get the same text as a malformed name.
  if (!validAccountName(req.Tenant) || req.Tenant.starts_with("audit")) {
    return base::http::WriteError(w, "account: 1-63 lowercase letters, digits, . _ -", 400);
  }
  auto peer = pki::PeerFromState(r.tls());
  const std::string via = peer ? peer->ID : "";
  // Invites are filed by digest, so the code is trimmed and hashed before the lookup.
  const std::string hash = tokenHash(base::TrimSpace(req.Code));
  SignupResponse out;
  {
    std::lock_guard lock(mu);
    const base::Time now = Now();
    auto it = invites.find(hash);
    // The expiry instant itself still passes, as only a later time is refused. All four causes
    // share one answer, which does not tell the caller which it was.
    if (it == invites.end() || it->second.Revoked || it->second.Used >= it->second.Uses ||
        now.After(it->second.Expires)) {
      return base::http::WriteError(w, "invalid, used or expired invite code", 403);
    }
    // Comes after the invite check, so a caller without a valid code does not learn which names
    // exist.
    if (tenantExistsLocked(req.Tenant)) return base::http::WriteError(w, "account name taken", 409);
    const bool trial = !req.TrialChallenge.empty();
    if (trial) {
      // The gate comes last because admission is counted: a bad invite or a taken name must not
      // cost a trial. Status 0 means admitted.
      if (auto [status, why] = trials.admit(now, req); status != 0) return base::http::WriteError(w, why, status);
    }

    // Everything below is taken back when the save fails: the key and the recovery code
    // were never delivered, so the same sign-up must work again.
    undoLog undo;
    std::vector<journalLine> lines;
    // Each keep must come before the change it covers. The new key is the exception: its ID is not
    // known until it is made, so the failure path erases it by hand.
    undo.keep(invites, hash);
    invite& inv = it->second;
    ++inv.Used;
    inv.Tenants.push_back(req.Tenant);
    auto [text, key] = newAPIKeyLocked(req.Tenant, "public", inv.RPM, "signup");
    undo.keep(recovery, req.Tenant);
    const std::string code = newRecoveryLocked(req.Tenant);
    undo.keepAccount(accounts, req.Tenant);
    // While jheld is set, the account's journal entries collect in lines and are not written out.
    // It must be cleared before lines goes out of scope, or it would point at a dead vector.
    jheld = &lines;
    Account& a = accountLocked(req.Tenant);
    // An invite of no credits still makes the account, with no gift and an empty log.
    if (inv.Credits > 0) {
      a.credit("gift", inv.Credits);
      a.log({.At = now, .Kind = "gift", .Credits = inv.Credits, .Note = "invite", .By = via});
    }
    jheld = nullptr;
    if (auto saved = saveLocked(); !saved) {
      undo.undo();
      apiKeys.erase(key.ID);
      // The challenge stays used: a retry of a trial needs a new one.
      if (trial) trials.refund(req);
      base::log::Error("saving controller state failed", {{"err", saved.error()}});
      return base::http::WriteError(w, "could not persist", 500);
    }
    undo.commit();
    // Written only once the state is saved, so a failed save leaves no gift in the journal for an
    // account that was taken back.
    for (const journalLine& l : lines) journalWrite(l.Tenant, l.Entry);
    out = SignupResponse{.Tenant = req.Tenant, .KeyID = key.ID, .Key = text, .Credits = inv.Credits,
                         .Hash = key.Hash, .Class = key.Class, .RPM = key.RPM, .RecoveryCode = code};
  }
  // Names the key by its ID; the key, recovery code and invite code stay out of the log.
  base::log::Info("account created",
                  {{"tenant", out.Tenant}, {"key", out.KeyID}, {"credits", out.Credits}, {"via", via}});
  writeJSONResp(w, out.ToJSON());
}

}  // namespace garnock

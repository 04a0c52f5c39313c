// Trial claims: a free trial ("try-...") is taken over under a new full account name, or
// folded into a full account that exists. What is left of its gift moves, its own keys
// stop working, and it is marked claimed so that it cannot be claimed twice.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/http/request.h"
#include "base/json.h"
#include "base/log.h"
#include "garnock/access/apikeys.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "garnock/controller/join_tokens.h"
#include "garnock/ledger/undo_log.h"
#include "pki/identity.h"

namespace garnock {
namespace {

// Caps the request body for both claim handlers; a longer one is refused before it is decoded.
constexpr int64_t kClaimBodyLimit = 4096;
// A floor, not a fixed rate: a trial key at 10 RPM becomes a full key at 30, one at 60 keeps 60.
constexpr int64_t kClaimedKeyMinRPM = 30;
// Compared with the count before it is raised, so the fifth fold still passes and the sixth is
// refused.
constexpr int64_t kMaxFolds = 5;

struct claimRequest {
  std::string From{};
  std::string Account{};
  void ReadJSON(const base::json::Reader& r) {
    r.get("from", From);
    r.get("account", Account);
  }
};

struct claimIntoRequest {
  std::string From{};
  std::string To{};
  void ReadJSON(const base::json::Reader& r) {
    r.get("from", From);
    r.get("to", To);
  }
};

// The prefix alone is not enough: the rest of the name rules hold too, so a malformed name is
// refused before any lookup.
bool trialName(const std::string& name) { return name.starts_with("try-") && validAccountName(name); }

// Takes what is left of the trial's gift, rounded, and marks the trial claimed by `to`.
double takeTrialGift(Account& trial, const std::string& to) {
  // A gift below zero counts as nothing to move, and 12.3456789 moves as 12.345679. The gift is
  // then set to zero rather than reduced, so no rounding remainder stays behind on the trial. The
  // record is changed in place, so callers put it in their undo log first.
  const double amount = round6(trial.Gift > 0 ? trial.Gift : 0);
  trial.Gift = 0;
  trial.ClaimedBy = to;
  return amount;
}

}  // namespace

// Checks the shape of the request without the lock, then looks up, changes and saves in one hold
// of mu, so two claims of one trial cannot both pass the checks. The answer is filled in under the
// lock and sent after it, so a slow client does not block the controller.
void Controller::claimTrial(base::http::ResponseWriter& w, base::http::Request& r) {
  claimRequest req;
  auto body = r.ReadBody(kClaimBodyLimit);
  if (refusedTooLarge(w, body)) return;
  if (!body || !base::json::Decode(*body, req)) return base::http::WriteError(w, "bad request", 400);
  if (!trialName(req.From)) return base::http::WriteError(w, "only a free trial account can be claimed", 400);
  // The refusal goes by prefix, so "auditor" is turned down here whether or not such an account
  // exists. claimInto does accept it as a target.
  if (!validAccountName(req.Account) || req.Account.starts_with("audit") || req.Account.starts_with("try-")) {
    return base::http::WriteError(w, "account: 1-63 lowercase letters, digits, . _ - (not starting with audit or try-)",
                                  400);
  }
  // Names the TLS peer that made the call, for the log entries; it stays empty when the connection
  // carries no identity.
  auto peer = pki::PeerFromState(r.tls());
  const std::string via = peer ? peer->ID : "";
  SignupResponse out;
  {
    std::lock_guard lock(mu);
    auto rec = accounts.find(req.From);
    Account* trial = rec != accounts.end() ? rec->second.get() : nullptr;
    // own is a list held by value, so first can still be read for its RPM after the stored keys
    // have been disabled.
    const auto own = ownKeysLocked(req.From);
    auto first = std::find_if(own.begin(), own.end(), [](const APIKey& k) { return !k.Disabled; });
    // A claim leaves the trial without an enabled key of its own, so a repeat lands here and
    // ClaimedBy picks the 409. A trial whose keys were disabled for another reason gets the same
    // 404 as an unknown name.
    if (trial == nullptr || first == own.end()) {
      if (trial != nullptr && !trial->ClaimedBy.empty()) {
        return base::http::WriteError(w, "this trial account was already claimed", 409);
      }
      return base::http::WriteError(w, "no such trial account", 404);
    }
    // A name that is only the tenant of a key, with no account record, counts as taken too.
    if (tenantExistsLocked(req.Account)) return base::http::WriteError(w, "account name taken", 409);

    // Taken back whole when the save fails: the new key and code were never delivered.
    undoLog undo;
    std::vector<journalLine> lines;
    // While this points at lines, journal entries are gathered there instead of being written, so
    // that a claim that fails to save leaves none in the journal.
    jheld = &lines;
    const base::Time now = Now();
    // Each record goes into the undo log before its first change, because undo can only bring back
    // what it saw.
    undo.keepAccount(accounts, req.From);
    const double amount = takeTrialGift(*trial, req.Account);
    if (amount > 0) {
      trial->log({.At = now, .Kind = "gift", .Credits = -amount, .Note = "claimed by " + req.Account, .By = via});
    }
    // Only the trial's own keys are in this list; keys delegated from them are left as they are.
    for (const APIKey& k : own) {
      undo.keep(apiKeys, k.ID);
      apiKeys[k.ID].Disabled = true;
    }
    // The rate comes from the first enabled trial key, raised to the floor if lower.
    auto [text, key] =
        newAPIKeyLocked(req.Account, "public", std::max(kClaimedKeyMinRPM, first->RPM), "claimed from a free trial");
    undo.keep(recovery, req.Account);
    const std::string code = newRecoveryLocked(req.Account);
    undo.keepAccount(accounts, req.Account);
    // Makes the record if there is none, hence the keepAccount just before it.
    Account& a = accountLocked(req.Account);
    if (amount > 0) {
      a.credit("gift", amount);
      a.log({.At = now, .Kind = "gift", .Credits = amount, .Note = "claimed from a free trial", .By = via});
    }
    // lines is a local, so the pointer must be cleared before the block ends, on the failure path
    // as well.
    jheld = nullptr;
    if (auto saved = saveLocked(); !saved) {
      undo.undo();
      // The ID was drawn inside newAPIKeyLocked, so the key could not be put in the undo log
      // beforehand and is removed by hand.
      apiKeys.erase(key.ID);
      base::log::Error("saving controller state failed", {{"err", saved.error()}});
      return base::http::WriteError(w, "could not persist", 500);
    }
    undo.commit();
    // Written only once the state is saved, so the journal does not run ahead of it.
    for (const journalLine& l : lines) journalWrite(l.Tenant, l.Entry);
    out = SignupResponse{.Tenant = req.Account, .KeyID = key.ID, .Key = text, .Credits = amount, .Hash = key.Hash,
                         .Class = key.Class, .RPM = key.RPM, .RecoveryCode = code};
  }
  base::log::Info("trial account claimed",
                  {{"from", req.From}, {"tenant", out.Tenant}, {"credits", out.Credits}, {"via", via}});
  writeJSONResp(w, out.ToJSON());
}

// Follows the same path as claimTrial, but the target must exist already, and it gets neither a
// new key nor a recovery code.
void Controller::claimInto(base::http::ResponseWriter& w, base::http::Request& r) {
  claimIntoRequest req;
  auto body = r.ReadBody(kClaimBodyLimit);
  if (refusedTooLarge(w, body)) return;
  if (!body || !base::json::Decode(*body, req)) return base::http::WriteError(w, "bad request", 400);
  if (!trialName(req.From)) {
    return base::http::WriteError(w, "only a free trial account can be folded in this way", 400);
  }
  // From must start with "try-" and To must not, so the two can never be the same account.
  if (!validAccountName(req.To) || req.To.starts_with("try-")) {
    return base::http::WriteError(w, "the target must be a full account", 400);
  }
  auto peer = pki::PeerFromState(r.tls());
  const std::string via = peer ? peer->ID : "";
  double amount = 0;
  {
    std::lock_guard lock(mu);
    auto rec = accounts.find(req.From);
    if (rec == accounts.end() || rec->second == nullptr) return base::http::WriteError(w, "no such trial account", 404);
    // The map holds pointers to records, so this reference stays good when accountLocked adds a
    // record for the target.
    Account& trial = *rec->second;
    if (!trial.ClaimedBy.empty()) return base::http::WriteError(w, "this trial account was already claimed", 409);
    // Comes before accountLocked, which would otherwise create a record for an unknown name.
    if (!tenantExistsLocked(req.To)) return base::http::WriteError(w, "no such account", 404);

    undoLog undo;
    std::vector<journalLine> lines;
    undo.keepAccount(accounts, req.To);
    Account& target = accountLocked(req.To);
    // A target whose record was made just now has no merge and no folds, so these
    // refusals never leave a record behind.
    if (!target.MergedInto.empty()) {
      return base::http::WriteError(w, "the target account was merged into " + target.MergedInto, 409);
    }
    if (target.TrialsAbsorbed >= kMaxFolds) {
      return base::http::WriteError(w, "this account has already taken in as many free trial accounts as allowed",
                                    429);
    }
    jheld = &lines;
    const base::Time now = Now();
    undo.keepAccount(accounts, req.From);
    amount = takeTrialGift(trial, req.To);
    if (amount > 0) {
      trial.log({.At = now, .Kind = "gift", .Credits = -amount, .Note = "folded into " + req.To, .By = via});
    }
    for (const APIKey& k : ownKeysLocked(req.From)) {
      undo.keep(apiKeys, k.ID);
      apiKeys[k.ID].Disabled = true;
    }
    // Counts even when nothing moved: a trial with an empty gift uses up one of the folds as well.
    ++target.TrialsAbsorbed;
    if (amount > 0) {
      // What the target owes is paid first: with 2 owed and 5 moved its gift rises by 3, while the
      // log entry still shows the full 5.
      target.credit("gift", amount);
      target.log({.At = now, .Kind = "gift", .Credits = amount, .Note = "folded in from a free trial", .By = via});
    }
    jheld = nullptr;
    if (auto saved = saveLocked(); !saved) {
      undo.undo();
      base::log::Error("saving controller state failed", {{"err", saved.error()}});
      return base::http::WriteError(w, "could not persist", 500);
    }
    undo.commit();
    for (const journalLine& l : lines) journalWrite(l.Tenant, l.Entry);
  }
  base::log::Info("trial account folded into an account",
                  {{"from", req.From}, {"tenant", req.To}, {"credits", amount}, {"via", via}});
  writeJSONResp(w, nlohmann::ordered_json{{"from", req.From}, {"to", req.To}, {"moved", amount}});
}

}  // namespace garnock

// Merging one account into another: purchased and earned credits, debt, held earnings
// and nodes move to the target; gift credits stay behind; the source's keys are disabled.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/json_write.h"
#include "base/log.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "garnock/controller/join_tokens.h"
#include "garnock/ledger/undo_log.h"
#include "pki/identity.h"

namespace garnock {
namespace {

using nlohmann::ordered_json;

constexpr int64_t kMergeBodyLimit = 4096;

struct mergeRequest {
  std::string From{};
  std::string To{};
  void ReadJSON(const base::json::Reader& r) {
    r.get("from", From);
    r.get("to", To);
  }
};

// The first two tests match prefixes, so "audit7" and "auditor" are both refused; "try-" needs its
// hyphen, so "tryout" is not. The pool name has to match in full.
bool systemOrTrial(const std::string& name) {
  return name.starts_with("try-") || name.starts_with("audit") || name == "webchat-pool";
}

}  // namespace

// The two names, earned and purchased are written even when zero. The other fields are left out
// when zero or empty, so a reader must take a missing one as nothing moved.
ordered_json MergeResult::ToJSON() const {
  ordered_json o = ordered_json::object();
  base::json::Put(o, "from", From);
  base::json::Put(o, "to", To);
  base::json::Put(o, "earned", Earned);
  base::json::Put(o, "purchased", Purchased);
  base::json::PutUnlessEmpty(o, "owed", Owed);
  base::json::PutUnlessEmpty(o, "pending", Pending);
  base::json::PutUnlessEmpty(o, "nodes", Nodes);
  base::json::PutUnlessEmpty(o, "keys", Keys);
  base::json::PutUnlessEmpty(o, "key_ids", KeyIDs);
  base::json::PutUnlessEmpty(o, "gift_left_behind", Forfeit);
  return o;
}

// Runs all checks before the first credit moves, so a refusal leaves balances, nodes and keys as
// they were. The caller holds mu, saves the state afterwards and holds back the journal lines
// until then; nothing is saved here.
std::variant<MergeResult, mergeRefusal> Controller::mergeLocked(const std::string& from, const std::string& to,
                                                                base::Time now, const std::string& by) {
  auto refuse = [](int status, std::string msg) { return mergeRefusal{status, std::move(msg)}; };
  if (!validAccountName(from) || !validAccountName(to)) {
    return refuse(400, "account names are 1-63 lowercase letters, digits, . _ -");
  }
  // Must stay ahead of the moves: with one account on both sides, the sums would be added to it
  // and then set to zero, and its credits would be lost.
  if (from == to) return refuse(400, "merging an account into itself");
  if (systemOrTrial(from) || systemOrTrial(to)) return refuse(400, "system and trial accounts cannot be merged");
  auto src = accounts.find(from);
  if (src == accounts.end() || src->second == nullptr) return refuse(404, "no such account to merge from");
  const bool targetExists = accounts.count(to) && accounts.at(to) != nullptr;
  if (!targetExists && tenantKeysLocked(to).empty()) return refuse(404, "no such account to merge into");
  // This reference outlives the possible insertion of the target below, because the map holds
  // pointers and the account itself does not move.
  Account& s = *src->second;
  if (!s.MergedInto.empty()) return refuse(409, "this account was already merged into " + s.MergedInto);
  if (!s.ClaimedBy.empty()) return refuse(409, "this trial account was claimed; it has nothing to merge");
  // A target known only by its keys gets its record here, and keeps it even when a later
  // check refuses.
  Account& t = accountLocked(to);
  if (!t.MergedInto.empty()) return refuse(409, "the target account was merged into " + t.MergedInto);
  // An open payout on either side blocks the merge. Other statuses, such as "paid", do not.
  for (const auto& [id, p] : payouts) {
    if ((p.Tenant == from || p.Tenant == to) && (p.Status == "requested" || p.Status == "approved")) {
      return refuse(409, "an account has a payout that is still open; settle it first");
    }
  }
  if (s.PayoutHold > 0) return refuse(409, "the source has credits held for a payout");
  // An unlock time alone is enough to refuse, even when all three deposit amounts are zero.
  if (round6(s.Deposit.Gift + s.Deposit.Purchased + s.Deposit.Earned) > 0 || !s.Deposit.Unlock.IsZero()) {
    return refuse(409, "the source has a deposit; withdraw it first");
  }
  if (ownsQuarantinedLocked(from) || ownsQuarantinedLocked(to)) {
    return refuse(409, "a node of one of the accounts is under suspicion");
  }
  for (const Earning& e : s.Pending) {
    if (e.Frozen) return refuse(409, "the source has frozen earnings");
  }
  for (const Earning& e : t.Pending) {
    if (e.Frozen) return refuse(409, "the target has frozen earnings");
  }

  // Copies the source's amounts before they are cleared. The log entries and the answer below read
  // them from here, since the account itself no longer has them by then.
  MergeResult res{.From = from, .To = to, .Earned = s.Earned, .Purchased = s.Purchased, .Owed = s.Owed, .Forfeit = s.Gift};
  t.Earned = round6(t.Earned + s.Earned);
  t.Purchased = round6(t.Purchased + s.Purchased);
  t.Owed = round6(t.Owed + s.Owed);
  // Held earnings move one by one and keep their own data. Their sum is only for the answer and
  // the note; it is not added to the target's earned credits.
  for (const Earning& e : s.Pending) {
    t.Pending.push_back(e);
    res.Pending = round6(res.Pending + e.Credits);
  }
  s.Purchased = 0;
  s.Earned = 0;
  s.Owed = 0;
  s.Pending.clear();
  for (auto& [node, owner] : owners) {
    if (owner != from) continue;
    owner = to;
    ++res.Nodes;
  }
  for (auto& [id, k] : apiKeys) {
    // Keys that were already disabled are neither counted nor listed. The disabled ones keep the
    // source as their tenant; they are not handed to the target.
    if (k.Tenant != from || k.Disabled) continue;
    k.Disabled = true;
    ++res.Keys;
    res.KeyIDs.push_back(id);
  }
  recovery.erase(from);
  s.MergedInto = to;
  // The net of what moved at once: 10 purchased and 20 earned less 3 owed give 27, so the source
  // logs -27 and the target 27. Pending earnings and the gift left behind are not in it.
  const double moved = round6(res.Purchased + res.Earned - res.Owed);
  s.log({.At = now, .Kind = "merged-out", .Credits = -moved, .Note = fmt::format("merged into {} by {}", to, by), .By = by});
  t.log({.At = now,
         .Kind = "merged-in",
         .Credits = moved,
         .Note = fmt::format("merged from {}: {:.4f} earned, {:.4f} purchased, {:.4f} owed, {:.4f} pending, {} nodes", from,
                             res.Earned, res.Purchased, res.Owed, res.Pending, res.Nodes),
         .By = by});
  return res;
}

// Wraps mergeLocked so that memory, state file and journal agree: it keeps the old values, merges,
// saves, and only then writes the journal lines. The answer is sent after mu has been released.
void Controller::mergeAccounts(base::http::ResponseWriter& w, base::http::Request& r) {
  mergeRequest req;
  auto body = r.ReadBody(kMergeBodyLimit);
  if (refusedTooLarge(w, body)) return;
  if (!body || !base::json::Decode(*body, req)) return base::http::WriteError(w, "bad request", 400);
  auto peer = pki::PeerFromState(r.tls());
  const std::string by = peer ? peer->ID : "";
  std::variant<MergeResult, mergeRefusal> res;
  {
    std::lock_guard lock(mu);
    // A merge whose save failed is taken back whole, so the retry does not meet "already
    // merged". A refused one changed nothing but maybe the target's new record, which stays.
    undoLog undo;
    std::vector<journalLine> lines;
    // The old values have to be kept before mergeLocked runs, because it changes accounts, owners,
    // keys and recovery records in place.
    undo.keepAccount(accounts, req.From);
    undo.keepAccount(accounts, req.To);  // a missing target: its record goes on undo
    undo.keep(recovery, req.From);
    for (const auto& [node, owner] : owners) {
      if (owner == req.From) undo.keep(owners, node);
    }
    // Keeps disabled keys of the source as well, though the merge will not touch them.
    for (const auto& [id, k] : apiKeys) {
      if (k.Tenant == req.From) undo.keep(apiKeys, id);
    }
    // From here the log entries of both accounts go to the local list. The pointer has to be
    // cleared again before the list goes out of scope, or later entries would be written to a dead
    // object.
    jheld = &lines;
    res = mergeLocked(req.From, req.To, Now(), by);
    jheld = nullptr;
    if (std::holds_alternative<mergeRefusal>(res)) {
      // Commits instead of undoing, which is what lets a record newly made for the target stay.
      undo.commit();
    } else if (auto saved = saveLocked(); !saved) {
      undo.undo();
      base::log::Error("saving controller state failed", {{"err", saved.error()}});
      res = mergeRefusal{500, "could not persist"};
    } else {
      undo.commit();
      // Reached only after a good save; when the save fails, the lines are dropped with the list.
      // mu is still held, so no other step that needs it can log in between.
      for (const journalLine& l : lines) journalWrite(l.Tenant, l.Entry);
    }
  }
  if (auto* refusal = std::get_if<mergeRefusal>(&res)) return base::http::WriteError(w, refusal->msg, refusal->status);
  const MergeResult& done = std::get<MergeResult>(res);
  base::log::Info("accounts merged",
                  {{"from", done.From}, {"to", done.To}, {"nodes", done.Nodes}, {"keys", done.Keys}, {"via", by}});
  writeJSONResp(w, done.ToJSON());
}

}  // namespace garnock

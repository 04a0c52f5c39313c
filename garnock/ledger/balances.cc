// The read side of the accounts (balances for the gateway, the operator's account list
// and account view) and the operator's credit route.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/http/request.h"
#include "base/json_write.h"
#include "base/log.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "garnock/controller/join_tokens.h"
#include "garnock/ledger/undo_log.h"
#include "pki/identity.h"

namespace garnock {
namespace {

using base::json::Put;
using base::json::PutUnlessEmpty;
using nlohmann::ordered_json;

// Serves JSON views of the accounts and applies operator credits, reading and changing shared
// state only under mu. The views build their answer while holding mu and send it after letting go,
// so a slow client does not hold up other callers. The single-account view first releases earnings
// that are due. A credit runs in a fixed order: check the request, keep the account for undo,
// change it, save the state, then write the journal; a failed save puts the kept account back.
constexpr int64_t kCreditBodyLimit = 4096;
constexpr double kMaxCredit = 1e12;

// The defaults of credits and source do not pass the check in creditAccount: 0 is not above zero,
// and an empty source is neither gift nor purchase. Only the note may stay empty.
struct creditRequest {
  double Credits = 0;
  std::string Source{};
  std::string Note{};
  void ReadJSON(const base::json::Reader& r) {
    r.get("credits", Credits);
    r.get("source", Source);
    r.get("note", Note);
  }
};

}  // namespace

// The caller holds mu. Walks the ownership entries until it meets a quarantined node of this
// tenant; listAccounts calls it once per account, so that route's work grows with accounts times
// nodes.
bool Controller::ownsQuarantinedLocked(const std::string& tenant) const {
  for (const auto& [node, owner] : owners) {
    if (owner == tenant && quarantined.count(node)) return true;
  }
  return false;
}

void Controller::listBalances(base::http::ResponseWriter& w, base::http::Request&) {
  std::string answer;
  {
    std::lock_guard lock(mu);
    ordered_json o = ordered_json::object();
    const auto prices = pricesLocked();
    Put(o, "billing", Prices != nullptr);
    if (prices) Put(o, "prices", prices->ToJSON());
    if (!accounts.empty()) {
      ordered_json b = ordered_json::object();
      for (const auto& [tenant, a] : accounts) b[tenant] = a->Balance();
      o["balances"] = std::move(b);
    }
    PutUnlessEmpty(o, "key_rooms", keyRoomsLocked());
    // One reading of the clock serves both the day and the token counts, so a call around midnight
    // cannot pair one day with the counts of another.
    const base::Time now = Now();
    Put(o, "day", dayOf(now));
    PutUnlessEmpty(o, "tokens_today", tokensTodayLocked(now));
    answer = encodeJSONResp(o);
  }
  writeEncodedJSON(w, answer);
}

void Controller::listAccounts(base::http::ResponseWriter& w, base::http::Request&) {
  std::vector<std::pair<std::string, ordered_json>> rows;
  {
    std::lock_guard lock(mu);
    // Counted in one pass up front. The lookup further down yields 0 for an account without nodes,
    // and the field is then left out of its row.
    std::map<std::string, int64_t> nodeCount;
    for (const auto& [node, owner] : owners) ++nodeCount[owner];
    for (const auto& [tenant, a] : accounts) {
      ordered_json o = ordered_json::object();
      Put(o, "tenant", tenant);
      Put(o, "balance", a->Balance());
      Put(o, "gift", a->Gift);
      Put(o, "purchased", a->Purchased);
      Put(o, "earned", a->Earned);
      PutUnlessEmpty(o, "owed", a->Owed);
      Put(o, "spent", a->Spent);
      PutUnlessEmpty(o, "pending", a->PendingTotal());
      PutUnlessEmpty(o, "deposit", a->Deposit.Total());
      PutUnlessEmpty(o, "payout_hold", a->PayoutHold);
      PutUnlessEmpty(o, "paid_out", a->PaidOut);
      Put(o, "payable", a->Payable());
      PutUnlessEmpty(o, "kyc", a->KYC);
      PutUnlessEmpty(o, "nodes", nodeCount[tenant]);
      PutUnlessEmpty(o, "quarantined", ownsQuarantinedLocked(tenant));
      rows.emplace_back(tenant, std::move(o));
    }
  }
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ordered_json out = ordered_json::array();
  for (auto& [tenant, row] : rows) out.push_back(std::move(row));
  writeJSONResp(w, out);
}

void Controller::getAccount(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string tenant = r.PathValue("tenant");
  std::string answer;
  {
    std::lock_guard lock(mu);
    // A view never shows an earning that should have been released already.
    holdJournalLocked();
    // With nothing released and no lines collected there is nothing to save, so jheld is only
    // reset and an ordinary view skips saveHeldLocked.
    if (releaseEarningsLocked(Now()) || !heldLines.empty()) {
      saveHeldLocked();
    } else {
      jheld = nullptr;
    }
    auto it = accounts.find(tenant);
    if (it == accounts.end() || it->second == nullptr) return base::http::WriteError(w, "no such account", 404);
    answer = encodeJSONResp(it->second->ToJSON());
  }
  writeEncodedJSON(w, answer);
}

void Controller::creditAccount(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string tenant = r.PathValue("tenant");
  creditRequest req;
  auto body = r.ReadBody(kCreditBodyLimit);
  if (refusedTooLarge(w, body)) return;
  if (!body || !base::json::Decode(*body, req)) return base::http::WriteError(w, "bad request", 400);
  // Written as !(x > 0) so that NaN is refused too, which a test for x <= 0 would let through. The
  // upper bound is inclusive: 1e12 passes, 1e12 + 1 does not.
  if (!validAccountName(tenant) || !(req.Credits > 0) || req.Credits > kMaxCredit ||
      (req.Source != "gift" && req.Source != "purchase")) {
    return base::http::WriteError(w, "need a tenant, credits > 0 and source gift or purchase", 400);
  }
  auto peer = pki::PeerFromState(r.tls());
  const std::string by = peer ? peer->ID : "";
  std::string answer;
  {
    std::lock_guard lock(mu);
    // A credit answered 500 is taken back, so the operator's retry does not count twice.
    undoLog undo;
    std::vector<journalLine> lines;
    // Must come before accountLocked, which makes an account for an unknown tenant; undo can then
    // remove a new account as well as restore an old one.
    undo.keepAccount(accounts, tenant);
    jheld = &lines;
    Account& a = accountLocked(tenant);
    // A credit pays off what is owed first: 10 purchased by an account owing 4 raises Purchased by
    // 6, while the log entry below records the full 10.
    a.credit(req.Source, req.Credits);
    a.log({.At = Now(), .Kind = req.Source, .Credits = req.Credits, .Note = req.Note, .By = by});
    // jheld points at a local vector, so it has to be cleared before any way out of this block, or
    // a later log call would write through a dangling pointer.
    jheld = nullptr;
    if (auto saved = saveLocked(); !saved) {
      undo.undo();
      base::log::Error("saving controller state failed", {{"err", saved.error()}});
      return base::http::WriteError(w, "could not persist", 500);
    }
    undo.commit();
    // Written only after the save succeeded, so a credit that was taken back leaves no line in the
    // journal.
    for (const journalLine& l : lines) journalWrite(l.Tenant, l.Entry);
    answer = encodeJSONResp(a.ToJSON());
  }
  base::log::Info("account credited",
                  {{"tenant", tenant}, {"credits", req.Credits}, {"source", req.Source}, {"by", by}});
  writeEncodedJSON(w, answer);
}

}  // namespace garnock

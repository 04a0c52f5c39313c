// API-share earnings: the gateway's reports of what an owner earned by lending an upstream
// API, booked as held earnings of the owner's account, and the spend-only part of each.
//
// The spend-only part follows the money: while a request of an "api/" model is charged,
// the share of its charge that gift credits or debt carried is noted under its request ID;
// a report that lists the request turns that note into the spend-only part of the earning.
//
// A report is answered 204 only once a save holds it. A save that fails takes the booking
// back whole (earning, reference, used notes, journal entry), so the gateway's resend is
// booked once instead of meeting "already booked" for a booking a crash would lose.
#include <cmath>
#include <string>
#include <vector>

#include "base/http/request.h"
#include "base/json.h"
#include "base/log.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "garnock/controller/join_tokens.h"
#include "garnock/ledger/earnings.h"
#include "garnock/ledger/undo_log.h"

namespace garnock {
namespace {

constexpr int64_t kAPIEarnBodyLimit = 4 << 20;
constexpr size_t kAPIEarnMaxParts = 20000;
constexpr size_t kAPIEarnMaxRequestID = 64;
constexpr double kAPIEarnMaxCredits = 1e9;
// Booked references and unused notes are kept this long after their time.
constexpr base::Duration kAPIEarnKeep = base::kSecond * 7776000;
constexpr const char* kAPIEarnRefused = "need a full account, credits > 0, a hex ref and parts that add up";

bool hexRef(const std::string& ref) {
  if (ref.size() < 16 || ref.size() > 64) return false;
  for (char ch : ref) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

}  // namespace

void apiEarnPart::ReadJSON(const base::json::Reader& r) {
  r.get("req", Req);
  r.get("credits", Credits);
}

void apiEarnRequest::ReadJSON(const base::json::Reader& r) {
  r.get("credits", Credits);
  r.get("ref", Ref);
  r.get("model", Model);
  r.get("parts", Parts);
}

bool partsMatch(const std::vector<apiEarnPart>& parts, double credits) {
  if (parts.empty()) return true;
  if (parts.size() > kAPIEarnMaxParts) return false;
  double sum = 0;
  for (const apiEarnPart& p : parts) {
    if (p.Credits < 0 || p.Req.size() > kAPIEarnMaxRequestID) return false;
    sum += p.Credits;
  }
  // Written so that a sum that is not a number fails too.
  return std::abs(sum - credits) <= std::max(credits, 1.0) * 0.000001;
}

void Controller::noteAPIPaidLocked(base::Time now, double cost, double spendOnly, const Usage& u) {
  if (!u.Model.starts_with("api/") || !(cost > 0)) return;
  const double fraction = round6(std::min(1.0, std::max(spendOnly, 0.0) / cost));
  if (batchUndo != nullptr) batchUndo->keep(apiPaid, u.RequestID);
  apiPaid[u.RequestID] = apiPaidNote{.SpendOnly = fraction, .At = now};
}

double Controller::apiSpendOnlyLocked(const std::string& ref, const std::string& model,
                                      const std::vector<apiEarnPart>& parts, double credits) {
  if (parts.empty()) return credits;
  double sum = 0;
  for (const apiEarnPart& p : parts) {
    double fraction = 1;
    if (auto note = apiPaid.find(p.Req); note != apiPaid.end()) {
      fraction = note->second.SpendOnly;
      if (batchUndo != nullptr) batchUndo->keep(apiPaid, p.Req);
      apiPaid.erase(p.Req);
    }
    sum += fraction * p.Credits;
  }
  return round6(std::min(sum, credits));
}

void Controller::apiEarn(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string tenant = r.PathValue("tenant");
  apiEarnRequest req;
  auto body = r.ReadBody(kAPIEarnBodyLimit);
  if (refusedTooLarge(w, body)) return;
  if (!body || !base::json::Decode(*body, req)) return base::http::WriteError(w, "bad request", 400);
  if (!validAccountName(tenant) || tenant.starts_with("try-") || !(req.Credits > 0) ||
      req.Credits > kAPIEarnMaxCredits || !hexRef(req.Ref) || !partsMatch(req.Parts, req.Credits)) {
    return base::http::WriteError(w, kAPIEarnRefused, 400);
  }

  std::unique_lock lock(mu);
  // A report is booked once, whatever a repeat of it says now.
  if (apiEarnRefs.count(req.Ref) != 0) {
    lock.unlock();
    w.WriteHeader(204);
    return;
  }
  const base::Time now = Now();
  const double amount = round6(req.Credits);
  undoLog undo;
  std::vector<journalLine> lines;
  undo.keepAccount(accounts, tenant);
  undo.keep(apiEarnRefs, req.Ref);
  batchUndo = &undo;
  jheld = &lines;
  // The name as given: a booking does not follow a merge the way a charge does.
  Account& a = accountLocked(tenant);
  const double spendOnly = apiSpendOnlyLocked(req.Ref, req.Model, req.Parts, req.Credits);
  a.Pending.push_back(Earning{.Node = "api-share",
                              .Day = dayOf(now),
                              .Credits = amount,
                              .Requests = req.Parts.empty() ? 1 : int64_t(req.Parts.size()),
                              .Release = now + earnHoldFor({}, EarnHold, ""),
                              .SpendOnly = std::min(spendOnly, amount)});
  a.log(AccountEntry{.At = now, .Kind = "api-share", .Credits = amount,
                     .Note = "shared API earnings held (" + req.Model + ")"});
  apiEarnRefs[req.Ref] = now;
  for (auto it = apiEarnRefs.begin(); it != apiEarnRefs.end();) {
    if (now - it->second <= kAPIEarnKeep) {
      ++it;
      continue;
    }
    undo.keep(apiEarnRefs, it->first);
    it = apiEarnRefs.erase(it);
  }
  for (auto it = apiPaid.begin(); it != apiPaid.end();) {
    if (now - it->second.At <= kAPIEarnKeep) {
      ++it;
      continue;
    }
    undo.keep(apiPaid, it->first);
    it = apiPaid.erase(it);
  }
  batchUndo = nullptr;
  jheld = nullptr;

  if (auto saved = saveLocked(); !saved) {
    undo.undo();
    base::log::Error("saving controller state failed", {{"err", saved.error()}});
    lock.unlock();
    return base::http::WriteError(w, "could not persist", 500);
  }
  undo.commit();
  for (const journalLine& l : lines) journalWrite(l.Tenant, l.Entry);
  lock.unlock();
  w.WriteHeader(204);
}

}  // namespace garnock

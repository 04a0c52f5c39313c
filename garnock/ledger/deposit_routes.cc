// The tenant's deposit routes, called through the gateway: lock credits as a deposit,
// and ask for them back after the hold.
//
// Both answer only after their save. A change whose save failed is taken back and answered
// 500, so the gateway's retry locks the credits once, not twice; its journal entry waits
// for the save and is written only when the change is kept.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/http/request.h"
#include "base/log.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "garnock/ledger/undo_log.h"

namespace garnock {
namespace {

constexpr int64_t kDepositBodyLimit = 4096;
constexpr double kMaxLock = 1e12;
constexpr base::Duration kDay = base::kHour * 24;

struct depositRequest {
  double Credits = 0;
  void ReadJSON(const base::json::Reader& r) { r.get("credits", Credits); }
};

}  // namespace

void Controller::lockDeposit(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string tenant = r.PathValue("tenant");
  depositRequest req;
  auto body = r.ReadBody(kDepositBodyLimit);
  if (refusedTooLarge(w, body)) return;
  if (!body || !base::json::Decode(*body, req) || !(req.Credits > 0) || req.Credits > kMaxLock) {
    return base::http::WriteError(w, "need credits > 0", 400);
  }
  std::string answer;
  double total = 0;
  {
    std::lock_guard lock(mu);
    auto it = accounts.find(tenant);
    if (it == accounts.end() || it->second == nullptr) return base::http::WriteError(w, "no such account", 404);
    Account& a = *it->second;
    if (a.Owed > 0 || req.Credits > a.Balance()) return base::http::WriteError(w, "not enough credits to lock", 402);
    undoLog undo;
    std::vector<journalLine> lines;
    undo.keepAccount(accounts, tenant);
    jheld = &lines;
    a.lock(req.Credits);
    // Locking again cancels a pending withdrawal: the whole deposit stays until asked for anew.
    a.Deposit.Unlock = {};
    total = a.Deposit.Total();
    a.log({.At = Now(), .Kind = "deposit", .Credits = 0,
           .Note = fmt::format("{:.4f} credits locked as a deposit (now {:.4f})", req.Credits, total)});
    jheld = nullptr;
    if (auto saved = saveLocked(); !saved) {
      undo.undo();
      base::log::Error("saving controller state failed", {{"err", saved.error()}});
      return base::http::WriteError(w, "could not persist", 500);
    }
    undo.commit();
    for (const journalLine& l : lines) journalWrite(l.Tenant, l.Entry);
    answer = encodeJSONResp(a.Deposit.ToJSON());
  }
  base::log::Info("deposit locked", {{"tenant", tenant}, {"credits", req.Credits}, {"deposit", total}});
  writeEncodedJSON(w, answer);
}

void Controller::withdrawDeposit(base::http::ResponseWriter& w, base::http::Request& r) {
  const std::string tenant = r.PathValue("tenant");
  std::string answer;
  {
    std::lock_guard lock(mu);
    auto it = accounts.find(tenant);
    if (it == accounts.end() || it->second == nullptr || it->second->Deposit.Total() == 0) {
      return base::http::WriteError(w, "no deposit", 404);
    }
    Account& a = *it->second;
    // Asking again while a withdrawal is pending leaves its due time where it is.
    if (a.Deposit.Unlock.IsZero()) {
      undoLog undo;
      std::vector<journalLine> lines;
      undo.keepAccount(accounts, tenant);
      jheld = &lines;
      const base::Duration hold = EarnHold > base::Duration{} ? EarnHold : kDay * 7;
      a.Deposit.Unlock = Now() + hold + kDay;
      a.log({.At = Now(), .Kind = "deposit", .Credits = 0,
             .Note = "withdrawal asked for; due " + a.Deposit.Unlock.Truncate(base::kSecond).RFC3339()});
      jheld = nullptr;
      if (auto saved = saveLocked(); !saved) {
        undo.undo();
        base::log::Error("saving controller state failed", {{"err", saved.error()}});
        return base::http::WriteError(w, "could not persist", 500);
      }
      undo.commit();
      for (const journalLine& l : lines) journalWrite(l.Tenant, l.Entry);
      base::log::Info("deposit withdrawal asked for", {{"tenant", tenant}, {"due", a.Deposit.Unlock.RFC3339()}});
    }
    answer = encodeJSONResp(a.Deposit.ToJSON());
  }
  writeEncodedJSON(w, answer);
}

}  // namespace garnock

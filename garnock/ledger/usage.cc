// Charging of served requests: the gateway's usage batches priced, de-duplicated by request
// ID and taken from the tenants' accounts.
//
// A batch is answered 200 only once a save holding it is on disk, so a gateway that saw
// 200 never needs to resend, and one that did not may resend without paying twice:
//   1. under mu, the batch is charged in memory, its new request IDs held in legacyCharged
//      (which the save writes under "charged") and every touched record kept in an undo
//      log; what it touched is appended to the state's change record (the whole state only
//      when the record cannot take it); a failed append undoes the batch and answers 500;
//   2. outside mu, the record is synced, once for every batch appended meanwhile, so many
//      gateways posting at once share a sync rather than queue behind one each;
//   3. the IDs of the batches now on disk go into the charged-request spool, and their
//      journal and daily lines are written, one write to each file for all of them.
// A kill between 2 and 3 loses at most those journal lines: the saved IDs move into the
// spool at the next start, so nothing is charged twice. A kill before 2 ends loses only
// batches not yet answered.
#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>

#include "base/http/request.h"
#include "base/log.h"
#include "garnock/controller/api_answers.h"
#include "garnock/controller/controller.h"
#include "garnock/controller/join_tokens.h"
#include "garnock/ledger/undo_log.h"
#include "garnock/ledger/usage_daily.h"
#include "pki/identity.h"

namespace garnock {

namespace {

constexpr int64_t kUsageBodyLimit = 4 << 20;
constexpr size_t kMaxUsageRecords = 10000;
constexpr double kMaxFixed = 1e9;

}  // namespace

std::string usageNote(const Usage& u) {
  std::vector<std::string> parts;
  if (u.InputTokens > 0 || u.OutputTokens > 0) parts.push_back(fmt::format("{} in, {} out tokens", u.InputTokens, u.OutputTokens));
  if (u.Images > 0) parts.push_back(fmt::format("{} images", u.Images));
  if (u.VideoSeconds > 0) parts.push_back(fmt::format("{:.1f}s video", u.VideoSeconds));
  if (u.AudioSeconds > 0) parts.push_back(fmt::format("{:.1f}s audio", u.AudioSeconds));
  return fmt::format("{}", fmt::join(parts, ", "));
}

void Controller::recordUsage(base::http::ResponseWriter& w, base::http::Request& r) {
  std::vector<Usage> batch;
  auto body = r.ReadBody(kUsageBodyLimit);
  if (refusedTooLarge(w, body)) return;
  if (!body || !base::json::Decode(*body, batch) || batch.size() > kMaxUsageRecords) {
    return base::http::WriteError(w, "bad request", 400);
  }
  auto peer = pki::PeerFromState(r.tls());
  const std::string by = peer ? peer->ID : "";

  std::unique_lock lock(mu);
  if (!Prices) {
    lock.unlock();
    w.WriteHeader(204);
    return;
  }
  const base::Time now = Now();
  auto& charged = chargedLocked();
  const auto prices = pricesLocked();

  undoLog undo;
  std::vector<journalLine> lines;
  std::vector<DailyLine> daily;
  std::vector<std::string> fresh;
  std::map<std::string, int64_t> skipped;
  batchUndo = &undo;
  jheld = &lines;
  int64_t n = 0;
  for (Usage& u : batch) {
    if (u.RequestID.empty() || !validAccountName(u.Tenant) || u.InputTokens < 0 || u.OutputTokens < 0 ||
        u.Images < 0 || u.VideoSeconds < 0 || u.AudioSeconds < 0) {
      ++skipped["invalid"];
      continue;
    }
    if (legacyCharged.count(u.RequestID) || charged.Get(u.RequestID)) {
      ++skipped["repeat"];
      continue;
    }
    legacyCharged[u.RequestID] = now;
    fresh.push_back(u.RequestID);
    // The ID is used up all the same, so a resend with a sound amount is a repeat.
    if (u.Fixed < 0 || u.Fixed > kMaxFixed) {
      ++skipped["fixed out of range"];
      continue;
    }
    u.Tenant = canonicalLocked(u.Tenant);
    const auto key = apiKeys.find(u.KeyID);
    const bool ownKey = !u.KeyID.empty() && key != apiKeys.end() && key->second.Tenant == u.Tenant;
    if (ownKey) {
      undo.keep(keyLastUsed, u.KeyID);
      keyLastUsed[u.KeyID] = now;
    }
    const auto [cls, multiplier] = paidClassLocked(now, u);
    double chargedCost = 0, prepaid = 0;
    if (u.Prepaid) {
      prepaid = round6(u.Fixed);
      earnLocked(now, cls, prepaid, 0, u);
      noteModelLocked(now, prepaid, u);
    } else {
      const double cost = prices->Cost(u, multiplier);
      AccountEntry e{.At = now, .Kind = "usage", .Credits = -cost, .Model = u.Model, .Request = u.RequestID,
                     .Note = usageNote(u), .By = by, .Key = machineKeyLocked(u.KeyID, u.Tenant)};
      undo.keepAccount(accounts, u.Tenant);
      Account& a = accountLocked(u.Tenant);
      if (!ownUseLocked(u) || u.Fixed != 0) {
        const double spendOnly = a.spendOnlyCost(cost);
        a.spend(cost);
        a.Spent = round6(a.Spent + cost);
        if (ownKey) {
          undo.keep(keySpent, u.KeyID);
          keySpent[u.KeyID] = round6(keySpent[u.KeyID] + cost);
        }
        a.log(std::move(e));
        earnLocked(now, cls, cost, spendOnly, u);
        noteAPIPaidLocked(now, cost, spendOnly, u);
        noteModelLocked(now, cost, u);
        addTokensLocked(u.Tenant, u.InputTokens + u.OutputTokens, now);
        chargedCost = cost;
      } else {
        e.Kind = "own-use";
        e.Credits = 0;
        a.log(std::move(e));
      }
    }
    daily.push_back(dailyLineLocked(now, chargedCost, prepaid, u));
    ++n;
  }
  batchUndo = nullptr;
  jheld = nullptr;

  // A batch of repeats and malformed records changed nothing, so it writes nothing.
  if (auto saved = fresh.empty() ? base::Ok() : saveChangesLocked(undo, fresh); !saved) {
    undo.undo();
    for (const std::string& id : fresh) legacyCharged.erase(id);
    base::log::Error("saving controller state failed", {{"err", saved.error()}});
    lock.unlock();
    return base::http::WriteError(w, "could not persist", 500);
  }
  undo.commit();
  // A batch of repeats waits too: the batch that charged them may not be on disk yet.
  const uint64_t seq = appendSeq;
  if (!fresh.empty() || !lines.empty() || !daily.empty()) {
    heldUsages.push_back(heldUsage{.seq = seq, .at = now, .lines = std::move(lines), .daily = std::move(daily),
                                   .fresh = std::move(fresh)});
  }
  lock.unlock();
  if (auto durable = awaitDurable(seq); !durable) {
    // The charge stays in memory and its IDs are used up, so a resend is a repeat that is
    // answered once a save holds it.
    base::log::Error("saving controller state failed", {{"err", durable.error()}});
    return base::http::WriteError(w, "could not persist", 500);
  }

  std::string why;
  for (const auto& [reason, count] : skipped) why += fmt::format("{}{}: {}", why.empty() ? "" : ", ", reason, count);
  base::log::Info("usage recorded", {{"records", int64_t(batch.size())}, {"charged", n}, {"skipped", why}, {"by", by}});
  writeJSONResp(w, nlohmann::ordered_json{{"charged", n}});
}

}  // namespace garnock

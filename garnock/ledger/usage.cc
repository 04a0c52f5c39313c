// Charging of served requests: the gateway's usage batches priced, de-duplicated by request
// ID and taken from the tenants' accounts.
//
// A batch is answered 200 only once a save holding it is on disk, so a gateway that saw
// 200 never needs to resend, and one that did not may resend without paying twice:
//   1. under mu, the batch is charged in memory, its new request IDs held in legacyCharged
//      (which the save writes under "charged") and every touched record kept in an undo
//      log; the new values of what it touched are copied for its change line (the whole
//      state saved at once when the record cannot take them); a failed save undoes the
//      batch and answers 500;
//   2. outside mu, its own thread encodes the change line and its journal, daily and spool
//      lines; whichever thread leads the next group appends the change lines of every
//      batch encoded so far in charge order and syncs the record once for all of them,
//      holding the record's own lock and not mu;
//   3. the IDs of the group go into the charged-request spool, and its journal and daily
//      lines are written, one write to each file for all of them; then each is answered.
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

Controller::usageTurn::usageTurn(Controller& c) : c_(c) {
  std::unique_lock l(c_.turnMu);
  const uint64_t mine = c_.turnNext++;
  c_.turnMoved.wait(l, [&] { return c_.turnNow == mine; });
}

void Controller::usageTurn::done() {
  if (done_) return;
  done_ = true;
  {
    std::lock_guard l(c_.turnMu);
    ++c_.turnNow;
  }
  c_.turnMoved.notify_all();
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
  // Made before mu is taken: the work under it is the charge alone.
  std::vector<std::string> notes;
  notes.reserve(batch.size());
  for (const Usage& u : batch) notes.push_back(usageNote(u));

  // The batches take mu in the order they came: mu alone is not fair, and a batch that
  // lost to later ones again and again would wait many times as long as the rest.
  usageTurn turn(*this);
  std::unique_lock lock(mu);
  if (!Prices) {
    lock.unlock();
    turn.done();
    w.WriteHeader(204);
    return;
  }
  dropSpooledLocked();
  const base::Time now = Now();
  auto& charged = chargedLocked();
  const auto prices = pricesLocked();

  // The batch's look-ups are made once, before the charge: the spool's in one hold of its
  // lock (which the group commit takes too, to add the IDs it wrote), and each account's
  // slot, which the charge used to look up three times over.
  std::vector<char> sound(batch.size());
  std::vector<const std::string*> ids;
  ids.reserve(batch.size());
  std::vector<std::string> tenants(batch.size());
  std::vector<std::shared_ptr<Account>*> slots(batch.size());  // none yet: null
  for (size_t i = 0; i < batch.size(); ++i) {
    const Usage& u = batch[i];
    sound[i] = !u.RequestID.empty() && validAccountName(u.Tenant) && u.InputTokens >= 0 && u.OutputTokens >= 0 &&
               u.Images >= 0 && u.VideoSeconds >= 0 && u.AudioSeconds >= 0;
    if (!sound[i]) continue;
    ids.push_back(&u.RequestID);
    // No merge comes in while mu is held, so a name resolves here as in the charge.
    tenants[i] = canonicalLocked(u.Tenant);
    // The batch adds accounts but removes none, so the slots hold through the charge.
    if (auto it = accounts.find(tenants[i]); it != accounts.end()) slots[i] = &it->second;
  }
  // The IDs the group commit adds to the spool meanwhile stay in legacyCharged until the
  // next hold of mu, so a repeat is in one or the other.
  const std::vector<bool> spooled = charged.Holds(ids);

  undoLog undo;
  std::vector<journalLine> lines;
  std::vector<DailyLine> daily;
  std::vector<std::string> fresh;
  lines.reserve(batch.size());
  daily.reserve(batch.size());
  fresh.reserve(batch.size());
  std::map<std::string, int64_t> skipped;
  batchUndo = &undo;
  jheld = &lines;
  int64_t n = 0;
  size_t asked = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    Usage& u = batch[i];
    if (!sound[i]) {
      ++skipped["invalid"];
      continue;
    }
    if (spooled[asked++] || !legacyCharged.try_emplace(u.RequestID, now).second) {
      ++skipped["repeat"];
      continue;
    }
    fresh.push_back(u.RequestID);
    // The ID is used up all the same, so a resend with a sound amount is a repeat.
    if (u.Fixed < 0 || u.Fixed > kMaxFixed) {
      ++skipped["fixed out of range"];
      continue;
    }
    u.Tenant = std::move(tenants[i]);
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
                     .Note = std::move(notes[i]), .By = by, .Key = machineKeyLocked(u.KeyID, u.Tenant)};
      undo.keepAccount(accounts, u.Tenant, slots[i]);
      Account& a = slots[i] != nullptr && *slots[i] != nullptr ? **slots[i] : accountLocked(u.Tenant);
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
  heldUsage held;
  if (auto saved = holdChangesLocked(undo, fresh, now, held); !saved) {
    undo.undo();
    for (const std::string& id : fresh) legacyCharged.erase(id);
    base::log::Error("saving controller state failed", {{"err", saved.error()}});
    lock.unlock();
    turn.done();
    return base::http::WriteError(w, "could not persist", 500);
  }
  undo.commit();
  // A batch of repeats waits too: the batch that charged them may not be on disk yet.
  held.at = now;
  held.lines = std::move(lines);
  held.daily = std::move(daily);
  held.fresh = std::move(fresh);
  auto queued = queueUsageLocked(std::move(held));
  lock.unlock();
  turn.done();
  if (auto durable = awaitDurable(queued); !durable) {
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

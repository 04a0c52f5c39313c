// Reconciliation with the receipt ledger: what nodes were paid for is matched with the
// receipts the ledger holds before their earnings are released.
//
// A request's two halves meet in either order. Charge first: earnLocked keeps an earnRec
// and the ledger's record settles it when read. Record first: the record waits in `ahead`
// and the charge settles it at once. Either side waits about 72 hours at most.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http/client.h"
#include "base/log.h"
#include "garnock/controller/controller.h"
#include "garnock/ledger/days.h"
#include "garnock/ledger/recon_log.h"
#include "garnock/ledger/reconcile.h"
#include "pki/identity.h"
#include "pki/verifier.h"

namespace garnock {
namespace {

// Charged-request IDs and early ledger records are kept this long for matching.
constexpr base::Duration kReconKeep = base::kHour * 24 * 3;
constexpr size_t kMaxAhead = 200000;
constexpr int kMaxPages = 1000;
constexpr base::Duration kLedgerClientTimeout = base::kSecond * 15;

std::string inOut(int64_t in, int64_t out) { return fmt::format("{}/{}", in, out); }

}  // namespace

std::string Controller::orgOnDayLocked(const std::string& account, const std::string& day) const {
  auto t = parseDay(day);
  return t ? orgOfLocked(account, *t + base::kHour * 12) : std::string();
}

void Controller::pruneReconLocked(base::Time now) {
  // A request reported again after this long is charged again; without this the spool
  // would hold every request ever charged.
  std::vector<std::string> old;
  auto& spool = chargedLocked();
  spool.Range([&](const std::string& id, const base::Time& at) {
    if (now - at > kReconKeep) old.push_back(id);
    return true;
  });
  for (const std::string& id : old) {
    if (auto r = spool.Delete(id); !r) base::log::Error("charged request not dropped", {{"err", r.error()}});
  }
  erase_if(legacyCharged, [&](const auto& kv) { return now - kv.second > kReconKeep; });
  for (auto it = ahead.begin(); it != ahead.end();) {
    const ledgerSeen& s = it->second;
    if (now - s.At <= kReconKeep) {
      ++it;
      continue;
    }
    if (!s.Dispute) {
      const std::string day = dayOf(s.At);
      auto owner = owners.find(s.Node);
      holdReconLocked({.Kind = "ledger_only", .Day = day, .Node = s.Node,
                       .Org = owner == owners.end() ? "" : orgOnDayLocked(owner->second, day), .LedgerOnly = 1,
                       .At = now});
    }
    it = ahead.erase(it);
  }
  // A charge that never met its record stays unmatched and counts as unverified.
  std::erase_if(earnReq, [&](const auto& kv) { return now - kv.second.At > kReconKeep; });
}

void Controller::ledgerSeenLocked(const std::string& id, const std::string& node, int64_t in, int64_t out,
                                  bool dispute, base::Time t) {
  const ledgerSeen seenRec{.Node = node, .In = in, .Out = out, .Dispute = dispute, .At = t};
  if (auto it = earnReq.find(id); it != earnReq.end()) {
    const earnRec er = it->second;
    earnReq.erase(it);
    settleReqLocked(id, er, seenRec);
    return;
  }
  // Only a charge to a node with an owner can come; a dispute is kept all the same.
  auto owner = owners.find(node);
  if (!dispute && (owner == owners.end() || owner->second.empty())) return;
  if (auto it = ahead.find(id); it != ahead.end()) {
    // The first record stays; a dispute outweighs it.
    if (dispute) it->second = seenRec;
    return;
  }
  if (ahead.size() >= kMaxAhead) return;
  ahead[id] = seenRec;
}

void Controller::settleReqLocked(const std::string& id, const earnRec& er, const ledgerSeen& seenRec) {
  auto owner = owners.find(er.Node);
  if (owner == owners.end()) return;
  auto acct = accounts.find(owner->second);
  if (acct == accounts.end() || !acct->second) return;
  Earning* e = nullptr;
  for (Earning& x : acct->second->Pending) {
    if (x.Node == er.Node && x.Day == er.Day) {
      e = &x;
      break;
    }
  }
  if (e == nullptr) return;  // released or forfeited already
  if (!seenRec.Dispute && seenRec.Node == er.Node && seenRec.In == er.In && seenRec.Out == er.Out) {
    e->Verified = round6(e->Verified + er.Credits);
    e->VerifiedRequests++;
    return;
  }
  e->Disputed = round6(e->Disputed + er.Credits);
  e->DisputedRequests++;
  base::log::Warn("earning disputed", {{"request", id},
                                       {"node", er.Node},
                                       {"ledger_node", seenRec.Node},
                                       {"dispute", seenRec.Dispute},
                                       {"usage_in_out", inOut(er.In, er.Out)},
                                       {"receipt_in_out", inOut(seenRec.In, seenRec.Out)}});
}

reconcileRun Controller::ReconcileOnce(const base::Context& ctx, const ledgerFetch& fetch) {
  reconcileRun run;
  for (int i = 0; i < kMaxPages; ++i) {
    uint64_t next;
    int64_t dnext;
    {
      std::lock_guard lock(mu);
      next = ledgerNext;
      dnext = ledgerDNext;
    }
    // The ledger is asked without `mu`, so a slow ledger never holds up handlers.
    auto page = fetch(ctx, next, dnext);
    if (!page) {
      run.err = page.error();
      return run;
    }
    std::lock_guard lock(mu);
    const base::Time now = Now();
    if (page->Size < ledgerNext || page->DSize < ledgerDNext) {
      base::log::Warn("ledger is behind the reconciliation cursor; starting over",
                      {{"cursor", int64_t(ledgerNext)}, {"ledger_size", int64_t(page->Size)}});
      ledgerNext = 0;
      ledgerDNext = 0;
      continue;
    }
    for (const ledgerRecord& rec : page->Records) {
      ledgerSeenLocked(rec.RequestID, rec.NodeID, rec.InputTokens, rec.OutputTokens, false, now);
    }
    for (const ledgerDispute& d : page->Disputes) ledgerSeenLocked(d.RequestID, d.NodeID, 0, 0, true, now);
    ledgerNext = page->Next;
    ledgerDNext = page->DNext;
    ledgerSynced = now;
    if (page->Records.empty() && page->Disputes.empty()) break;
    run.changed = true;
  }
  return run;
}

void Controller::ReconcileLoop(const base::Context& ctx, base::Duration interval) {
  if (LedgerURL.empty()) return;
  // With TLS the ledger must prove its role, as it does to the nodes that post to it.
  std::shared_ptr<base::http::Client> client =
      tlsID ? tlsID->HTTPClient(pki::ExpectRole("ledger"), kLedgerClientTimeout) : std::make_shared<base::http::Client>();
  const std::string url = LedgerURL;
  const ledgerFetch fetch = [&](const base::Context& c, uint64_t next, int64_t dnext) {
    return fetchLedger(c, *client, url, next, dnext);
  };
  const base::Clock& clock = base::SystemClock();
  for (;;) {
    const reconcileRun run = ReconcileOnce(ctx, fetch);
    // What the pages before a failure changed is saved all the same.
    if (run.changed) {
      std::lock_guard lock(mu);
      if (auto saved = saveLocked(); !saved) {
        base::log::Error("saving controller state failed", {{"err", saved.error()}});
      }
    }
    if (run.err) base::log::Warn("ledger not read; earnings stay held", {{"err", *run.err}});
    if (clock.Sleep(ctx, interval)) return;
  }
}

}  // namespace garnock

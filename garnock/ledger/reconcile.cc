// Reconciliation with the receipt ledger: what nodes were paid for is matched with the
// receipts the ledger holds before their earnings are released.
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "garnock/controller/controller.h"

namespace garnock {
namespace {

// Charged-request IDs and early ledger records are kept this long for matching.
constexpr base::Duration kReconKeep = base::kHour * 24 * 3;

}  // namespace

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
  std::erase_if(legacyCharged, [&](const auto& kv) { return now - kv.second > kReconKeep; });
  std::erase_if(ahead, [&](const auto& kv) { return now - kv.second.At > kReconKeep; });
  std::erase_if(earnReq, [&](const auto& kv) { return now - kv.second.At > kReconKeep; });
}

// One pass; true when it changed something that must be saved. This build reads nothing
// from the ledger yet, so earnings simply follow their holds.
base::Result<bool> Controller::reconcileOnce(const base::Context&) { return false; }

// Matching an early ledger record with its charge, and the reconciliation log, come with
// the ledger reader; until then a charge only waits in earnReq.
void Controller::settleReqLocked(const std::string&, const earnRec&, const ledgerSeen&) {}
void Controller::reconWrite(const std::string&, const std::string&, const std::string&, const std::string&, int64_t,
                            int64_t, int64_t, int64_t, base::Time) {}

void Controller::ReconcileLoop(const base::Context& ctx, base::Duration interval) {
  if (LedgerURL.empty()) return;
  base::Clock const& clock = base::SystemClock();
  for (;;) {
    auto changed = reconcileOnce(ctx);
    if (!changed) {
      base::log::Warn("ledger not read; earnings stay held", {{"err", changed.error()}});
    } else if (*changed) {
      std::lock_guard lock(mu);
      if (auto saved = saveLocked(); !saved) base::log::Error("saving controller state failed", {{"err", saved.error()}});
    }
    if (clock.Sleep(ctx, interval)) return;
  }
}

}  // namespace garnock

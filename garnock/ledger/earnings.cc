// Node owners' held earnings: each UTC day's earnings stay held (spot checks can still
// catch the node) until their release time, then become spendable credits.
#include <fmt/format.h>

#include "garnock/controller/controller.h"

namespace garnock {

// The owner's held share of a charged request; earnings are not held yet in this build.
// What it changes (the owner's Pending, nodeDays, earnReq) it keeps in batchUndo first.
void Controller::earnLocked(base::Time, const std::string&, double, double, const Usage&) {}

bool Controller::releaseEarningsLocked(base::Time now) {
  bool changed = false;
  for (auto& [tenant, acct] : accounts) {
    if (!acct) continue;
    std::vector<Earning> kept;
    for (Earning& e : acct->Pending) {
      const bool frozen = quarantined.count(e.Node) > 0;
      if (frozen != e.Frozen) {
        e.Frozen = frozen;
        changed = true;
      }
      if (e.Frozen || e.Release > now) {
        kept.push_back(std::move(e));
        continue;
      }
      acct->Earned += e.Credits;
      acct->log({.At = now, .Kind = "earning", .Credits = e.Credits,
                      .Note = fmt::format("{} requests served by {} on {}", e.Requests, e.Node, e.Day)});
      changed = true;
    }
    acct->Pending = std::move(kept);
  }
  return changed;
}

void Controller::pruneNodeDaysLocked(base::Time now) {
  const base::Time cutoff = now - EarnHold - base::kHour * 24 * 4;
  const base::Time::Civil c = cutoff.UTC();
  const std::string oldest = fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
  for (auto it = nodeDays.begin(); it != nodeDays.end();) {
    // The days of a node under quarantine are the evidence a slash is reckoned from.
    if (auto q = quarantined.find(it->first); q != quarantined.end() && !q->second.Slashed) {
      ++it;
      continue;
    }
    std::erase_if(it->second, [&](const NodeDay& d) { return d.Day < oldest; });
    it = it->second.empty() ? nodeDays.erase(it) : std::next(it);
  }
}

bool Controller::releaseDepositsLocked(base::Time now) {
  bool changed = false;
  for (auto& [tenant, acct] : accounts) {
    if (!acct || acct->Deposit.Unlock.IsZero() || acct->Deposit.Unlock > now) continue;
    bool held = false;
    for (const auto& [node, owner] : owners) {
      if (owner == tenant && quarantined.count(node)) held = true;
    }
    if (held) continue;
    const Deposit d = acct->Deposit;
    const double total = d.Gift + d.Purchased + d.Earned;
    acct->Gift += d.Gift;
    acct->Purchased += d.Purchased;
    acct->Earned += d.Earned;
    acct->Deposit = {};
    acct->log({.At = now, .Kind = "deposit", .Credits = total,
                    .Note = fmt::format("{:.4f} credits returned from the deposit", total)});
    changed = true;
  }
  return changed;
}

}  // namespace garnock

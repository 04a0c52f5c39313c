// Deposits and the fraud penalty: a contributor's locked credits come back once a
// withdrawal falls due and none of its nodes is quarantined, and are the first thing
// taken when a node of the account is confirmed to have cheated.
#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "garnock/controller/controller.h"

namespace garnock {

bool Controller::releaseDepositsLocked(base::Time now) {
  bool changed = false;
  for (auto& [tenant, acct] : accounts) {
    if (!acct || acct->Deposit.Unlock.IsZero() || acct->Deposit.Unlock > now) continue;
    if (ownsQuarantinedLocked(tenant)) continue;
    const double total = acct->unlockAll();
    acct->log({.At = now, .Kind = "deposit", .Credits = 0,
               .Note = fmt::format("{:.4f} credits returned from the deposit", total)});
    changed = true;
  }
  return changed;
}

void Controller::slashLocked(Account& a, const std::string& node, base::Time t, double forfeited) {
  const double penalty = round6((Penalty > 0 ? Penalty : 3) * forfeited);
  if (penalty <= 0) return;
  double left = penalty;
  for (double* part : {&a.Deposit.Purchased, &a.Deposit.Earned, &a.Deposit.Gift}) {
    const double take = std::min(*part, left);
    *part = round6(*part - take);
    left -= take;
  }
  const double fromDeposit = round6(penalty - left);
  const double fromBalance = round6(penalty - fromDeposit);
  if (fromBalance > 0) a.spend(fromBalance);
  a.log({.At = t, .Kind = "penalty", .Credits = -penalty,
         .Note = fmt::format("node {:.12} cheated: {:.4f} from the deposit, {:.4f} from the balance", node, fromDeposit,
                             std::max(fromBalance, 0.0))});
  base::log::Warn("fraud penalty",
                  {{"tenant", a.Tenant}, {"node", node}, {"penalty", penalty}, {"from_deposit", fromDeposit}});
}

}  // namespace garnock

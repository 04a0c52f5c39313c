// Node owners' held earnings: the rules that do not need the controller's maps.
#pragma once

#include "base/time.h"
#include "garnock/records/state_records_ledger.h"

namespace garnock {

// The spend-only part of `amount` released from `e`: the same share of it as the
// earning's spend-only share of its credits.
double spendOnlyPart(double amount, const Earning& e);

// How long an earning of a request billed at `paidClass` is held.
base::Duration earnHoldFor(const std::map<std::string, base::Duration>& classHold, base::Duration earnHold,
                           const std::string& paidClass);

}  // namespace garnock

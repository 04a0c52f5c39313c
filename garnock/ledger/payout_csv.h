// The operators' payout export as comma-separated values (RFC 4180), safe to open in a
// spreadsheet: a text field that a spreadsheet would take for a formula gets an
// apostrophe in front.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "garnock/records/state_records_ledger.h"

namespace garnock {

// The shortest plain decimal that reads back to `v`, never with an exponent: 100, 12.5,
// 0.000001, 1000000000000.
std::string plainDecimal(double v);

// `text` with an apostrophe in front when it begins with "=", "+", "-", "@", a tab or a
// carriage return.
std::string csvSafe(std::string_view text);

// The header row and one row per payout, in the given order; lines end with a line feed.
std::string payoutCSV(const std::vector<Payout>& list);

}  // namespace garnock

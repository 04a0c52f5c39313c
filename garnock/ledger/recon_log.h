// The reconciliation file beside the state file: one line for every earning released
// with receipt matching ("settled") and for every ledger record that never met a charge
// ("ledger_only"). The organisation report computes its match rates from it.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/time.h"

namespace garnock {

struct ReconLine {
  std::string Kind{};      // "kind": "settled" or "ledger_only"
  std::string Day{};       // "day"
  std::string Node{};      // "node"
  std::string Org{};       // "org", omitted: the node owner's organisation that day
  int64_t Requests = 0;    // "requests", omitted
  int64_t Verified = 0;    // "verified", omitted
  int64_t Disputed = 0;    // "disputed", omitted
  int64_t Unmatched = 0;   // "unmatched", omitted
  int64_t LedgerOnly = 0;  // "ledger_only", omitted
  base::Time At{};         // "at"

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const ReconLine&, const ReconLine&) = default;
};

}  // namespace garnock

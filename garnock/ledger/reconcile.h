// Reading the receipt ledger back: its pages of records and disputes, and the fetch that
// asks for the next one. The controller's ReconcileOnce takes the fetch as a function, so
// tests feed it pages of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace base::http {
class Client;
}  // namespace base::http

namespace garnock {

// One receipt as the ledger lists it; only these fields are used.
struct ledgerRecord {
  std::string RequestID{};  // "request_id"
  std::string NodeID{};     // "node_id"
  int64_t InputTokens = 0;  // "input_tokens"
  int64_t OutputTokens = 0;  // "output_tokens"

  void ReadJSON(const base::json::Reader& r);
};

// A dispute of a request by the ledger.
struct ledgerDispute {
  std::string RequestID{};  // "request_id"
  std::string NodeID{};     // "node_id"

  void ReadJSON(const base::json::Reader& r);
};

struct ledgerPage {
  std::vector<ledgerRecord> Records{};    // "records"
  uint64_t Next = 0;                      // "next": the position to ask for next
  std::vector<ledgerDispute> Disputes{};  // "disputes"
  int64_t DNext = 0;                      // "dnext"
  uint64_t Size = 0;                      // "size": records the ledger holds
  int64_t DSize = 0;                      // "dsize": disputes it holds

  void ReadJSON(const base::json::Reader& r);
};

// Asks for the page from the record cursor `next` and the dispute cursor `dnext`.
using ledgerFetch = std::function<base::Result<ledgerPage>(const base::Context& ctx, uint64_t next, int64_t dnext)>;

// GET <url>/v1/records?from=<next>&dfrom=<dnext>&limit=2000 within 10 seconds; a status
// other than 200 is the error "ledger: <status line>", a body over 64 MiB or one that is
// not a page an error of its own.
base::Result<ledgerPage> fetchLedger(const base::Context& ctx, base::http::Client& client, const std::string& url,
                                     uint64_t next, int64_t dnext);

// The outcome of one reading: what it changed stays changed when a later page fails.
struct reconcileRun {
  bool changed = false;
  std::optional<base::Error> err{};
};

}  // namespace garnock

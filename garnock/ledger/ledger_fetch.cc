// The receipt ledger's record pages, read over HTTP.
#include <fmt/format.h>

#include "base/http/client.h"
#include "base/http/handler.h"
#include "garnock/ledger/reconcile.h"

namespace garnock {
namespace {

constexpr base::Duration kFetchTimeout = base::kSecond * 10;
// 64 MiB, the most that is read of one answer.
constexpr int64_t kMaxPage = int64_t(64) << 20;
constexpr int kPageLimit = 2000;

}  // namespace

void ledgerRecord::ReadJSON(const base::json::Reader& r) {
  r.get("request_id", RequestID);
  r.get("node_id", NodeID);
  r.get("input_tokens", InputTokens);
  r.get("output_tokens", OutputTokens);
}

void ledgerDispute::ReadJSON(const base::json::Reader& r) {
  r.get("request_id", RequestID);
  r.get("node_id", NodeID);
}

// The page carries two lists with a position each: next belongs to the records and dnext to the
// disputes.
void ledgerPage::ReadJSON(const base::json::Reader& r) {
  r.get("records", Records);
  r.get("next", Next);
  r.get("disputes", Disputes);
  r.get("dnext", DNext);
  r.get("size", Size);
  r.get("dsize", DSize);
}

// Reads one page and keeps nothing between calls, so the caller has to hold both positions. A
// failed request, a status other than 200, an unreadable body and bad JSON all come back as
// errors; there is no second try here.
base::Result<ledgerPage> fetchLedger(const base::Context& ctx, base::http::Client& client, const std::string& url,
                                     uint64_t next, int64_t dnext) {
  base::http::ClientRequest req;
  // Both positions go into one request, since records and disputes arrive in the same answer.
  req.url = fmt::format("{}/v1/records?from={}&dfrom={}&limit={}", url, next, dnext, kPageLimit);
  req.timeout = kFetchTimeout;
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) return resp.error();
  if (resp->status() != 200) {
    return base::Errorf("ledger: {} {}", resp->status(), base::http::StatusText(resp->status()));
  }
  auto body = resp->ReadAll(kMaxPage);
  if (!body) return body.error();
  ledgerPage page;
  if (auto ok = base::json::Decode(*body, page); !ok) return ok.error();
  return page;
}

}  // namespace garnock

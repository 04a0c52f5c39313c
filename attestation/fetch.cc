/*
 * Runs one bounded GET for a cache, then lets the cache ask whether a failure was the request's
 * own end or the fetch's.
 */
#include "attestation/fetch.h"

#include "base/http/client.h"
#include "base/http/handler.h"

namespace attestation {

std::shared_ptr<base::http::Client> clientWithTimeout(base::Duration timeout) {
  return std::make_shared<base::http::Client>(base::http::ClientOptions{.timeout = timeout});
}

base::Result<std::string> fetchBody(const base::Context& ctx, base::http::Client& client, const std::string& url,
                                    base::Duration timeout, size_t limit, base::http::Header* header) {
  auto [fetchCtx, cancel] = base::WithTimeout(ctx, timeout);
  auto resp = client.Get(fetchCtx, url);
  if (!resp) {
    cancel();
    return resp.error();
  }
  if (resp->status() != 200) {
    cancel();
    return base::Errorf("{} {}", resp->status(), base::http::StatusText(resp->status()));
  }
  if (header) *header = resp->header();
  std::string body;
  auto read = resp->ReadUpTo(body, limit);
  // cancel runs on each path out, and here only once the body has been read.
  cancel();
  if (!read) return read.error();
  return body;
}

std::optional<base::Error> requestEnded(const base::Context& ctx, const base::Error& fetchError,
                                        base::Time fetchDeadline) {
  if (auto err = ctx.Err()) return *err;
  auto deadline = ctx.Deadline();
  // A time-out with the request due at 10 s and the fetch at 15 s is the request's, even while
  // ctx.Err() is still empty; with the request due at 20 s it stays the fetch's.
  if (fetchError.is(base::ErrDeadlineExceeded) && deadline && !deadline->After(fetchDeadline)) {
    return base::ErrDeadlineExceeded;
  }
  return std::nullopt;
}

}  // namespace attestation

// Keeping the identity's copy of the controller's revocation list current.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/http/handler.h"
#include "base/log.h"
#include "pki/enroll.h"

namespace pki {

namespace {
constexpr int64_t kMaxList = 4 << 20;
// Outlasts the controller's long poll, which holds a request for 25 seconds.
constexpr base::Duration kPollLimit = base::kSecond * 50;
// Waits between failures run 1, 2, 4, 8, 16 and then 30 seconds.
constexpr base::Duration kFirstRetry = base::kSecond;
constexpr base::Duration kMaxRetry = base::kSecond * 30;
}  // namespace

nlohmann::ordered_json RevocationList::ToJSON() const {
  nlohmann::ordered_json o;
  o["revoked"] = revoked;
  o["count"] = count;
  return o;
}

void RevocationList::ReadJSON(const base::json::Reader& r) {
  r.get("revoked", revoked);
  r.get("count", count);
}

// Makes one request and replaces the held list only after the whole answer has decoded, so any
// earlier failure leaves the old list in place. It returns the controller's own count, not the
// size of the list, for the caller to pass as the next `after`.
base::Result<int64_t> Identity::syncRevocations(const base::Context& ctx, base::http::Client& client,
                                                std::string_view url, int64_t after) {
  std::string target = routeURL(url, "/v1/revoked");
  if (after >= 0) target += "?after=" + std::to_string(after);
  auto resp = client.Get(ctx, target);
  if (!resp) return resp.error();
  if (resp->status() != 200) {
    return base::Errorf("revocation list: {} {}", resp->status(), base::http::StatusText(resp->status()));
  }
  auto body = resp->ReadAll(kMaxList);
  if (!body) return body.error();
  RevocationList list;
  if (auto ok = base::json::Decode(*body, list); !ok) return ok.error();
  SetRevoked(list.revoked);
  Contacted();
  return list.count;
}

// Runs until the context ends. There is no sleep after a success: the controller's holding of each
// request sets the pace, and only failures wait here.
void Identity::WatchRevocations(const base::Context& ctx, std::string_view url) {
  auto client = HTTPClient(ExpectRole("controller"), kPollLimit);
  int64_t after = -1;  // the first request asks for the whole list at once
  base::Duration wait = kFirstRetry;
  while (!ctx.Done()) {
    auto count = syncRevocations(ctx, *client, url, after);
    if (!count) {
      // Cancellation also makes the request fail; that is a normal stop and is not logged.
      if (ctx.Done()) return;
      base::log::Warn("revocation list not refreshed; keeping the last one",
                      {{"err", count.error()}, {"retry_in", wait}});
      if (clock_.Sleep(ctx, wait)) return;
      wait = std::min(wait * 2, kMaxRetry);
      continue;
    }
    // Silent for the first fetch and for polls that bring nothing new: with `after` at 3, a count
    // of 3 logs nothing and 5 does.
    if (after >= 0 && *count > after) base::log::Info("revocation list updated", {{"revoked", *count}});
    // Taken even when it is lower than before, so the next request follows the controller's
    // current count.
    after = *count;
    wait = kFirstRetry;
  }
}

}  // namespace pki

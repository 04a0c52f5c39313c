/*
 * Fetches the relay list, ranks it and keeps the ranking fresh from a background thread. The first
 * ranking is made on the caller's thread, which blocks until a relay answers or the context ends.
 * After that the caller and the thread share one Ranked object.
 */
#include "garnock/node/reach/auto_relay.h"

#include "base/log.h"
#include "garnock/node/reach/lists.h"
#include "pki/identity.h"

namespace garnock {
namespace {

constexpr base::Duration kRetry = base::kSecond * 5;
constexpr base::Duration kRefresh = base::kSecond * 120;

std::vector<relay::RelayInfo> attempt(const base::Context& ctx, const std::string& url, base::http::Client& client,
                                      const pki::Identity& id, const std::string& caPEM, const base::Clock& clock) {
  auto list = fetchRelays(ctx, client, url, caPEM, clock.Now());
  if (!list) {
    base::log::Warn("relay list unavailable", {{"err", list.error()}});
    // A list that can't be fetched looks the same to the caller as one without a reachable relay,
    // so both lead to another try.
    return {};
  }
  return relay::Rank(ctx, id, *list);
}

}  // namespace

autoRelayed autoRelay(const base::Context& ctx, std::string_view controllerURL, base::http::Client& client,
                      const pki::Identity& id, std::string_view caPEM,
                      std::function<void(const relay::RelayInfo& from, const relay::RelayInfo& to)> onSwitch,
                      const base::Clock& clock) {
  const std::string url(controllerURL);
  const std::string ca(caPEM);
  std::vector<relay::RelayInfo> ranked = attempt(ctx, url, client, id, ca, clock);
  while (ranked.empty() && !ctx.Done()) {
    base::log::Info("no reachable relay yet; waiting");
    // A true result from Sleep means the context ended; the refresher's loop stops on the same
    // signal.
    if (clock.Sleep(ctx, kRetry)) break;
    ranked = attempt(ctx, url, client, id, ca, clock);
  }
  autoRelayed out;
  // The thread was never started here, so check joinable() before joining it.
  if (ranked.empty()) return out;
  base::log::Info("relays ranked", {{"nearest", ranked.front().Addr}, {"reachable", int64_t(ranked.size())}});
  out.ranked = std::make_shared<relay::Ranked>(std::move(ranked));
  out.ranked->Threshold = 3;
  out.ranked->OnSwitch = std::move(onSwitch);
  // The context, both strings and the shared pointer are copied, because the thread outlives this
  // call; the client, identity and clock are only referenced.
  out.refresher = std::thread([ctx, url, &client, &id, ca, &clock, r = out.ranked] {
    while (!clock.Sleep(ctx, kRefresh)) r->Update(attempt(ctx, url, client, id, ca, clock));
  });
  return out;
}

}  // namespace garnock

// The node's side of the controller's signed lists: the front list, fetched through the
// node's controller client and cached beside the key for the next start, and the relay
// list that the automatic relay choice ranks.
//
// The signature is checked over the body bytes before the body is parsed, so nothing a
// front or relay changed in transit is ever read.
//
//   auto fronts = garnock::fetchFronts(ctx, *client, url, caPEM, clock.Now());
//   if (fronts) (void)garnock::saveFronts(cachePath, fronts->raw);
//   auto cached = garnock::loadFronts(cachePath, caPEM);   // next start: expiry ignored
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/time.h"
#include "garnock/records/state_records_reach.h"
#include "relay/selector.h"

namespace garnock {

struct fetchedFronts {
  std::vector<Front> fronts;
  std::string raw;  // the answer's body exactly as received: what the cache holds
};

// GET <controller>/v1/fronts, verified with expiry enforced. A transport error comes back
// as is; another status than 200 gives "front list: 404 Not Found".
base::Result<fetchedFronts> fetchFronts(const base::Context& ctx, base::http::Client& client,
                                        std::string_view controllerURL, std::string_view caPEM, base::Time now);

// The fronts of a signed front list: "front list: ..." for a bad signature, the JSON error
// of a body that does not parse, "front list expired" past its expiry (unless
// `ignoreExpiry`), "front list empty" without fronts.
base::Result<std::vector<Front>> verifyFrontList(std::string_view body, std::string_view signature,
                                                 std::string_view chain, std::string_view caPEM, base::Time now,
                                                 bool ignoreExpiry);

// The cached front list, signature checked and expiry ignored, so a node that starts while
// the controller is unreachable can use a list older than a day.
base::Result<std::vector<Front>> loadFronts(const std::string& cachePath, std::string_view caPEM);
// Writes `raw` to cachePath + ".tmp" (0644) and renames it over the cache.
base::Result<void> saveFronts(const std::string& cachePath, std::string_view raw);

// GET <controller>/v1/relays, verified; an empty list is valid.
base::Result<std::vector<relay::RelayInfo>> fetchRelays(const base::Context& ctx, base::http::Client& client,
                                                        std::string_view controllerURL, std::string_view caPEM,
                                                        base::Time now);
base::Result<std::vector<relay::RelayInfo>> verifyRelayList(std::string_view body, std::string_view signature,
                                                            std::string_view chain, std::string_view caPEM,
                                                            base::Time now);

}  // namespace garnock

// The node's relay when "-relay auto" is given: the controller's signed relay list,
// ranked by handshake time, refreshed every two minutes.
//
//   auto r = garnock::autoRelay(ctx, url, *client, *identity, caPEM, onSwitch);
//   relay::ListenVia(ctx, r.ranked, ...);   // r.refresher ends with ctx; join it
//
// Start-up waits here until some relay answers, trying again every 5 seconds.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/http/client.h"
#include "base/time.h"
#include "relay/selector.h"

namespace pki {
class Identity;
}

namespace garnock {

struct autoRelayed {
  std::shared_ptr<relay::Ranked> ranked;  // null when ctx ended before any relay answered
  std::thread refresher;                  // runs until ctx ends
};

// `client`, `id` and `clock` must outlive the refresher. `onSwitch` becomes the Ranked's OnSwitch before the refresher can call Update, so it is
// never set while another thread reads it.
autoRelayed autoRelay(const base::Context& ctx, std::string_view controllerURL, base::http::Client& client,
                      const pki::Identity& id, std::string_view caPEM,
                      std::function<void(const relay::RelayInfo& from, const relay::RelayInfo& to)> onSwitch,
                      const base::Clock& clock = base::SystemClock());

}  // namespace garnock

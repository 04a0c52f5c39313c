/*
 * Posts the node's descriptor to the controller once, or from a background thread that repeats the
 * post until one succeeds or the context ends. The caller owns the returned thread and has to join
 * it.
 */
#include "garnock/node/registration.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "garnock/node/links.h"
#include "pki/enroll.h"

namespace garnock {

base::Result<void> registerNode(const base::Context& ctx, base::http::Client& client, const std::string& key,
                                const std::string& controller, const std::string& nodeID, const Descriptor& d,
                                const base::Clock& clock) {
  BASE_RETURN_IF_ERROR(post(ctx, client, key, pki::routeURL(controller, "/v1/nodes"), d.ToJSON(), clock));
  base::log::Info("registered", {{"node_id", nodeID}, {"name", d.Node}});
  return base::Ok();
}

std::thread startRegistrationRetry(const base::Context& ctx, std::shared_ptr<base::http::Client> client,
                                   std::string key, std::string controller, std::string nodeID, Descriptor d,
                                   const base::Clock& clock) {
  // Everything is copied into the thread except the clock, which is held by reference and must
  // outlive it.
  return std::thread([=, &clock] {
    // The wait comes before the post; a true result from Sleep ends the thread without another
    // try.
    while (!clock.Sleep(ctx, base::kSecond * 30)) {
      if (registerNode(ctx, *client, key, controller, nodeID, d, clock)) return;
    }
  });
}

}  // namespace garnock

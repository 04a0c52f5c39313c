// The node API of one accepted assignment: a listener on 127.0.0.1 at "-port", the
// gateway check, the web search routes with "-search", and the metering proxy in front of
// the engine at "-port" + 1000.
//
//   auto api = openNodeAPI(cfg, links, key, assignment, engineBase, installInSwap);
//   if (!api) { log("listen", api.error()); return; }      // try again next pass
//   ...
//   (*api)->shutdown(drainTime);                            // on release
//
// The same chain is handed to `install` so that the swap handler serves it too.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/server.h"
#include "base/time.h"
#include "garnock/node/links.h"
#include "garnock/node/metering_proxy.h"
#include "garnock/node/serve.h"
#include "garnock/records/records.h"

namespace garnock {

class nodeAPI {
 public:
  nodeAPI(std::unique_ptr<base::http::Server> srv, std::shared_ptr<MeteringProxy> proxy)
      : srv_(std::move(srv)), proxy_(std::move(proxy)) {}
  ~nodeAPI();
  // Lets running requests finish for up to `grace`, then closes what is left; the warning
  // "drain timed out; closing" when the grace ran out.
  void shutdown(base::Duration grace);
  uint16_t port() const { return srv_->port(); }
  const std::shared_ptr<MeteringProxy>& proxy() const { return proxy_; }

 private:
  std::unique_ptr<base::http::Server> srv_;
  std::shared_ptr<MeteringProxy> proxy_;
};

// The ledger of an assignment's receipts: "-ledger" when given, else the assignment's.
std::string ledgerFor(const serveConfig& c, const Assignment& a);

// A listen error is returned (the caller logs it as "listen"). `engineKey` tells the
// engine's current access key, which every request to the engine carries.
base::Result<std::unique_ptr<nodeAPI>> openNodeAPI(const serveConfig& c, const links& l, const std::string& key,
                                                   const Assignment& a, const std::string& engineBase,
                                                   std::function<std::string()> engineKey,
                                                   const std::function<void(base::http::Handler)>& install);

}  // namespace garnock

#include "garnock/node/node_api.h"

#include "base/log.h"
#include "garnock/node/search/search_service.h"

namespace garnock {

nodeAPI::~nodeAPI() { shutdown(base::Duration()); }

void nodeAPI::shutdown(base::Duration grace) {
  if (!srv_) return;
  if (auto ok = srv_->Shutdown(grace); !ok) base::log::Warn("drain timed out; closing", {{"err", ok.error()}});
  srv_.reset();
}

std::string ledgerFor(const serveConfig& c, const Assignment& a) { return c.ledger.empty() ? a.Ledger : c.ledger; }

base::Result<std::unique_ptr<nodeAPI>> openNodeAPI(const serveConfig& c, const links& l, const std::string& key,
                                                   const Assignment& a, const std::string& engineBase,
                                                   const std::function<void(base::http::Handler)>& install) {
  auto proxy = MeteringProxy::New(engineBase, key, a.Engine, ledgerFor(c, a));
  if (!proxy) return proxy.error();
  (*proxy)->setLedgerClient(l.ledger);
  (*proxy)->setSpoolPath(spoolFile(c.keyPath));
  (*proxy)->startSubmitter();
  (*proxy)->setMaxClass(a.MaxClass);
  std::shared_ptr<searchService> search;
  if (c.search) search = std::make_shared<searchService>();
  base::http::Handler chain = l.gatewayOnly(withSearch((*proxy)->handler(), search.get()));
  // The swap handler may keep the chain past this node API, so the chain owns the service.
  if (search) {
    chain = [search, inner = std::move(chain)](base::http::ResponseWriter& w, base::http::Request& r) { inner(w, r); };
  }
  auto srv = l.serverTLS(chain);
  // Loopback only: gateways reach a node through its relay or a front, never a port that
  // plain links would leave open to the network.
  if (auto ok = srv->Listen("127.0.0.1:" + std::to_string(c.port)); !ok) return ok.error();
  install(chain);
  return std::make_unique<nodeAPI>(std::move(srv), std::move(*proxy));
}

}  // namespace garnock

#include "garnock/node/node_api.h"

#include "base/log.h"
#include "garnock/node/search/search_service.h"
#include "relay/direct.h"
#include "relay/listener.h"

namespace garnock {
namespace {

// Standing offers kept at the relay, so a few gateways arriving at once need not wait for
// an offer to be renewed.
constexpr int kRelayOffers = 4;

}  // namespace

nodeAPI::~nodeAPI() { shutdown(base::Duration()); }

void nodeAPI::shutdown(base::Duration grace) {
  if (!srv_) return;
  if (auto ok = srv_->Shutdown(grace); !ok) base::log::Warn("drain timed out; closing", {{"err", ok.error()}});
  srv_.reset();
}

std::string ledgerFor(const serveConfig& c, const Assignment& a) { return c.ledger.empty() ? a.Ledger : c.ledger; }

base::Result<std::unique_ptr<nodeAPI>> openNodeAPI(const serveConfig& c, const links& l, const std::string& key,
                                                   const Assignment& a, const std::string& engineBase,
                                                   std::function<std::string()> engineKey,
                                                   const std::function<void(base::http::Handler)>& install) {
  auto proxy = MeteringProxy::New(engineBase, key, a.Engine, ledgerFor(c, a));
  if (!proxy) return proxy.error();
  (*proxy)->setEngineKey(std::move(engineKey));
  (*proxy)->setLedgerClient(l.ledger);
  (*proxy)->setSpoolPath(spoolFile(c.keyPath));
  (*proxy)->startSubmitter();
  (*proxy)->setMaxClass(a.MaxClass);
  if (l.e2e) (*proxy)->setE2E(l.e2e);
  std::shared_ptr<searchService> search;
  if (c.search) search = std::make_shared<searchService>();
  base::http::Handler chain = l.gatewayOnly(withSearch((*proxy)->handler(), search.get()));
  // The swap handler may keep the chain past this node API, so the chain owns the service.
  if (search) {
    chain = [search, inner = std::move(chain)](base::http::ResponseWriter& w, base::http::Request& r) { inner(w, r); };
  }
  auto srv = l.serverTLS(chain);
  if (l.relay) {
    // Gateways come in through standing offers at the relay; the server's shutdown closes
    // the listener, which ends the offers.
    auto offers = relay::ListenVia(base::Background(), l.id, l.relay, kRelayOffers, l.direct);
    if (auto ok = srv->Serve(offers); !ok) {
      (void)offers->Close();
      return ok.error();
    }
    base::log::Info("serving through relay; no inbound port open", {{"relay", l.relay->Current().Addr}});
  } else if (auto ok = srv->Listen("127.0.0.1:" + std::to_string(c.port)); !ok) {
    // Loopback only: gateways reach a node through its relay or a front, never a port
    // that plain links would leave open to the network.
    return ok.error();
  }
  install(chain);
  return std::make_unique<nodeAPI>(std::move(srv), std::move(*proxy));
}

}  // namespace garnock

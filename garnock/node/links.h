// How a node reaches the controller and the receipt ledger, and how it serves gateways.
//
// Without a CA the links are plain: one HTTP client for both parties, a plain server,
// and no caller check (for a node on a trusted loopback only). With `-ca` the node
// enrols (or resumes its saved identity), keeps its certificate renewed, and talks mutual
// TLS both ways; its API then admits gateway certificates only.
//
//   auto l = mtlsLinks(ctx, key, cfg);            // or plainLinks()
//   post(ctx, *l->controller, key, cfg.controller + "/v1/nodes", descriptor.ToJSON());
//   auto srv = l->serverTLS(l->gatewayOnly(handler));
//
// Every report a node sends goes through `post`, sealed with the node key.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/http/handler.h"
#include "base/http/server.h"
#include "base/time.h"
#include "pki/identity.h"
#include "relay/selector.h"

namespace relay {
class Direct;
}

namespace garnock {

struct serveConfig;
class pathRouter;
class E2EEndpoint;

struct links {
  std::shared_ptr<base::http::Client> controller;
  std::shared_ptr<base::http::Client> ledger;
  std::string scheme;  // "http" or "https": the scheme of the node's own endpoint
  // A fresh, unstarted server for the node API around `h`.
  std::function<std::unique_ptr<base::http::Server>(base::http::Handler h)> serverTLS;
  std::function<base::http::Handler(base::http::Handler)> gatewayOnly;
  std::shared_ptr<pki::Identity> id;  // none on plain links
  std::string caPEM;                  // empty on plain links
  // With path selection: the router every controller and ledger connection goes through.
  std::shared_ptr<pathRouter> paths;
  // With -relay (set by serve after the links): the relay the node API is offered at; the
  // node then opens no inbound port.
  std::shared_ptr<relay::Selector> relay;
  // With -relay: the direct UDP path, which answers the relay's punch requests.
  relay::Direct* direct = nullptr;
  // With -attest-verifiers and -attest-e2e (set by serve): the one end-to-end endpoint of
  // the process, which every metering proxy opens encrypted requests with.
  std::shared_ptr<E2EEndpoint> e2e;

  // The identity's upkeep, with path selection the router's rounds and the front list
  // refresher; they end with the context given to mtlsLinks.
  std::vector<std::thread> tasks;
  ~links();
};

std::unique_ptr<links> plainLinks();
base::Result<std::unique_ptr<links>> mtlsLinks(const base::Context& ctx, const std::string& key, const serveConfig& c);

// The gateway check of mutual-TLS links: only a valid (unrevoked) gateway certificate
// reaches `h`; every other caller gets 403 "only gateways may call a node".
base::http::Handler gatewayOnlyHandler(std::shared_ptr<pki::Identity> id, base::http::Handler h);

// The state file `name` beside the key file: the key's name without its extension, ".",
// then `name` ("keys/gpu0.key" and "assignment.json" give "keys/gpu0.assignment.json").
std::string stateFile(const std::string& keyPath, const std::string& name);
// The receipt spool beside the key file: "keys/gpu0.attestations.spool".
std::string spoolFile(const std::string& keyPath);

// Marks the errors of `post` that are not transport errors: the controller answered with
// an error status, or the body could not be sealed.
inline const base::Error& errPostRefused = base::Sentinel("the report was refused");

// Seals `body` with the node key at the clock's time and POSTs the envelope as JSON.
// A status of 300 or above gives "URL: 403 Forbidden"; a transport error is returned as is.
base::Result<void> post(const base::Context& ctx, base::http::Client& client, const std::string& key,
                        const std::string& url, const nlohmann::ordered_json& body,
                        const base::Clock& clock = base::SystemClock());

// True for an error of `post` (or of the client) that means no answer came at all.
inline bool transportError(const base::Error& e) { return !e.is(errPostRefused); }

}  // namespace garnock

// Start-up of the node role, in its fixed order: stop signals, key, links, probe,
// registration, attestation, then the assignment loop until the node stops.
#include "garnock/node/serve.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "base/crypto/ed25519.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/crypto/hpke.h"
#include "base/http/client.h"
#include "fit/manifest.h"
#include "garnock/node/assignment_loop.h"
#include "garnock/node/attest/attestor.h"
#include "garnock/node/e2e_endpoint.h"
#include "garnock/node/engines/engine_specs.h"
#include "garnock/node/engines/assignment_cache.h"
#include "garnock/node/links.h"
#include "garnock/node/own_models.h"
#include "garnock/node/probe/probe.h"
#include "garnock/node/probe/role_certs.h"
#include "garnock/node/reach/auto_relay.h"
#include "garnock/node/registration.h"
#include "garnock/node/stop_signals.h"
#include "pki/keyfile.h"
#include "relay/direct.h"

namespace garnock {

namespace {

// Without -ca the node checks the controller against the system's roots, which never hold
// the controller's own CA: retrying cannot help, so the node says what to do and stops.
bool untrustedController(const serveConfig& c, const base::Error& err) {
  return c.caPath.empty() && c.controller.starts_with("https://") &&
         err.message().find("SSL certificate problem") != std::string::npos;
}

// The attestor runs as one of the links' tasks, so it ends with them; with -attest-e2e the
// keys it commits to go to the endpoint that every metering proxy is given.
void startAttestor(const base::Context& ctx, const serveConfig& c, links& l, const std::string& nodeID) {
  auto a = std::make_shared<NodeAttestor>();
  a->NodeID = nodeID;
  a->Controller = c.controller;
  for (std::string_view v : base::Split(c.attestVerifiers, ",")) a->Verifiers.emplace_back(v);
  a->Client = l.controller;
  a->Plain = std::make_shared<base::http::Client>(base::http::ClientOptions{.timeout = base::kSecond * 30});
  a->GPU = CommandGPUEvidence(c.attestGPUCmd);
  a->CPU = TSMEvidence(c.attestTSM.empty() ? kDefaultTSMFolder : c.attestTSM);
  if (c.attestE2E) {
    l.e2e = std::make_shared<E2EEndpoint>();
    a->E2EKEM = base::crypto::kHPKEKEMX25519;
    a->OnKey = [endpoint = l.e2e](e2e::PrivateKey priv, e2e::PublicKey, std::string ref, base::Time until) {
      endpoint->SetKey(std::move(priv), std::move(ref), until);
    };
  }
  l.tasks.emplace_back([ctx, a] { a->Loop(ctx); });
}

}  // namespace

base::Result<void> serve(const base::Context& parent, const serveConfig& c) {
  // Checked before anything is set up, so such a node never registers.
  if (!c.relay.empty() && c.caPath.empty()) return base::Error("-relay needs mTLS (-ca)");
  auto tunnel = tunnelAddress(c.tunnelListen, !c.caPath.empty(), !c.relay.empty(), c.controller, c.port);
  if (!tunnel) return tunnel.error();
  stopSignals stop(parent);
  passQueue passes;          // outlives the tasks, whose relay refresher pushes into it
  std::unique_ptr<links> l;  // destroyed after the tasks' context has ended
  // Ends every task of the node, also when the node stops for a revoked identity while
  // no signal came.
  auto [ctx, endTasks] = base::WithCancel(stop.context());
  struct ender {
    base::CancelFunc f;
    ~ender() { f(); }
  } endAtReturn{endTasks};

  auto key = pki::loadOrCreateKey(c.keyPath);
  if (!key) return key.error();
  const std::string nodeID = pki::NodeID(base::crypto::Ed25519PublicOf(*key));

  if (c.caPath.empty()) {
    l = plainLinks();
  } else {
    auto m = mtlsLinks(ctx, *key, c);
    if (!m) return m.error();
    l = std::move(*m);
  }

  // The benchmarks take a few seconds per engine; say so, so the wait does not read as a hang.
  base::log::Info("probing engines (a short benchmark each)", {{"engines", int64_t(c.engines.size())}});
  Descriptor d = probeAll(ctx, c.name, c.engines, c.refModel);
  if (c.shareMB > 0) {
    for (auto& b : d.Backends) {
      for (auto& dev : b.Devices) dev.FreeMB = std::min(dev.FreeMB, c.shareMB);
    }
  }
  const fit::Manifest& manifest = fit::DefaultManifest();
  auto described = specRoles(c.specs, manifest.Builds, manifest.Classes, d, base::SystemClock().Now());
  d.Roles.insert(d.Roles.end(), described.begin(), described.end());
  d.Engines = specReports(c.specs);
  d.Country = normCountry(c.country);
  d.Tunnel = *tunnel;
  auto own = loadOwnModels(c.ownModels);
  if (!own) return own.error().wrap("-own-models");
  d.OwnModels = own->list;
  if (c.ownOnly) {
    if (d.OwnModels.empty()) return base::Error("-own-only needs -own-models with at least one model");
    d.OwnOnly = true;
  }
  for (const auto& b : d.Backends) {
    base::log::Info("probed", {{"engine", b.Engine}, {"status", b.Status}, {"reason", b.Reason}});
  }

  std::thread retry;
  if (auto ok = registerNode(ctx, *l->controller, *key, c.controller, nodeID, d); !ok) {
    if (!transportError(ok.error())) return ok.error().wrap("register");
    if (untrustedController(c, ok.error())) {
      return ok.error().wrap("the controller's certificate is not trusted: pass its CA with -ca (ca.pem in the "
                             "controller's -tls-dir)");
    }
    if (assignmentCache{stateFile(c.keyPath, "assignment.json")}.load(base::SystemClock().Now())) {
      base::log::Warn("controller unreachable; serving the last assignment until it answers", {{"err", ok.error()}});
    } else {
      base::log::Warn("controller unreachable; no saved assignment to serve, retrying until it answers",
                      {{"err", ok.error()}});
    }
    retry = startRegistrationRetry(ctx, l->controller, *key, c.controller, nodeID, d);
  }

  if (!c.attestVerifiers.empty()) {
    if (c.attestGPUCmd.empty()) {
      endTasks();
      if (retry.joinable()) retry.join();
      return base::Error("-attest-verifiers needs -attest-gpu-cmd");
    }
    startAttestor(ctx, c, *l, nodeID);
  }

  std::string endpoint = l->scheme + "://127.0.0.1:" + std::to_string(c.port);
  if (!c.relay.empty()) {
    if (c.relay == "auto") {
      // Start-up waits here until some relay of the controller's list answers.
      // A gateway that reached the node through the old relay learns the new one from the
      // next instance report, so the switch asks for a pass at once.
      auto got = autoRelay(ctx, c.controller, *l->controller, *l->id, l->caPEM,
                           [&passes](const relay::RelayInfo&, const relay::RelayInfo&) { passes.push(); });
      if (got.refresher.joinable()) l->tasks.push_back(std::move(got.refresher));
      if (!got.ranked) {
        endTasks();
        if (retry.joinable()) retry.join();
        return base::Ok();  // stopped while waiting
      }
      l->relay = got.ranked;
    } else {
      l->relay = std::make_shared<relay::Fixed>(c.relay);
    }
    endpoint = "https://" + nodeID + ".relay";
  }
  // The chain of the current assignment, for the direct path's HTTP/3 server.
  swapHandler swap;
  std::unique_ptr<relay::Direct> direct;
  std::thread h3;
  auto [h3ctx, endH3] = base::WithCancel(ctx);
  if (!c.relay.empty()) {
    auto d = relay::NewDirect(l->id, 0);
    if (!d) {
      endTasks();
      if (retry.joinable()) retry.join();
      return d.error().wrap("direct path socket");
    }
    direct = std::move(*d);
    l->direct = direct.get();
    h3 = std::thread([&, h3ctx = h3ctx] {
      auto served = direct->ServeHTTP3(h3ctx, [&swap](base::http::ResponseWriter& w, base::http::Request& r) {
        swap.ServeHTTP(w, r);
      });
      if (!served) base::log::Warn("direct path unavailable; relay only", {{"err", served.error()}});
    });
    base::log::Info("direct path ready", {{"udp_port", direct->LocalPort()}});
  }
  assignmentLoop loop(c, *l, *key, nodeID, endpoint, stop.quickFlag(), swap);
  loop.ownFiles = std::move(own->files);
  loop.tunnelAddr = *tunnel;
  loop.passes = &passes;
  base::Result<void> result = loop.run(ctx);
  if (direct) {
    endH3();
    h3.join();
    (void)direct->Close();
    l->direct = nullptr;
  }
  endTasks();
  if (retry.joinable()) retry.join();
  return result;
}

}  // namespace garnock

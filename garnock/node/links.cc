/*
 * Builds a node's links, plain or mutual TLS, and sends its sealed reports. plainLinks only fills
 * in the struct, while mtlsLinks reads the CA, may start the path router, enrols or resumes the
 * identity, and then makes the clients, server factory and gateway check from that identity. Its
 * background threads collect in links::tasks and end with the caller's context, so that context
 * has to be cancelled before the links are destroyed.
 */
#include "garnock/node/links.h"

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "garnock/node/reach/paths.h"
#include "garnock/node/serve.h"
#include "pki/envelope.h"
#include "pki/identity_file.h"
#include "pki/verifier.h"

namespace garnock {

// Joining does not stop a task: with the context still live this blocks. It can't be skipped,
// since destroying a joinable std::thread terminates the process.
links::~links() {
  for (auto& t : tasks) {
    if (t.joinable()) t.join();
  }
}

namespace {

// The node API's server: a request head must arrive within 10 seconds.
base::http::ServerOptions apiOptions() {
  base::http::ServerOptions o;
  o.headerTimeout = base::kSecond * 10;
  return o;
}

}  // namespace

std::unique_ptr<links> plainLinks() {
  auto l = std::make_unique<links>();
  l->controller = std::make_shared<base::http::Client>(base::http::ClientOptions{.timeout = base::kSecond * 10});
  l->ledger = l->controller;
  l->scheme = "http";
  l->serverTLS = [](base::http::Handler h) { return std::make_unique<base::http::Server>(std::move(h), apiOptions()); };
  // Passes the handler through unchanged, so callers can wrap it the same way on both kinds of
  // links.
  l->gatewayOnly = [](base::http::Handler h) { return h; };
  return l;
}

// The peer is looked up for each request, not once per handler. A caller without a valid peer
// identity gets the same 403 as one with another role.
base::http::Handler gatewayOnlyHandler(std::shared_ptr<pki::Identity> id, base::http::Handler h) {
  return [id = std::move(id), h = std::move(h)](base::http::ResponseWriter& w, base::http::Request& r) {
    auto peer = id->Peer(r.tls());
    if (!peer || peer->Role != "gateway") {
      base::http::WriteError(w, "only gateways may call a node", 403);
      return;
    }
    h(w, r);
  };
}

base::Result<std::unique_ptr<links>> mtlsLinks(const base::Context& ctx, const std::string& key,
                                               const serveConfig& c) {
  auto ca = base::fs::ReadFile(c.caPath);
  if (!ca) return ca.error();
  auto l = std::make_unique<links>();
  // The router comes first, so that enrolment already dials through the best front. Its
  // rounds run on a context of their own until the links are whole, so a failed enrolment
  // can end them before returning.
  auto [pathCtx, endPaths] = base::WithCancel(ctx);
  // Declared after l, so on an early return it is destroyed first: it cancels the rounds, and only
  // then does ~links join them. In the opposite order the join would wait on a context nobody had
  // ended.
  struct stopper {
    base::CancelFunc f;
    ~stopper() { if (f) f(); }
  } stopPaths{endPaths};
  const std::string cachePath = stateFile(c.keyPath, "fronts.json");
  if (c.autoPath) {
    // startPaths must leave this thread unstarted when it fails, because the error return destroys
    // it without a join.
    std::thread rounds;
    auto r = startPaths(pathCtx, *ca, {c.controller, c.frontsSeed, cachePath}, rounds);
    if (!r) return r.error();
    l->paths = *r;
    l->tasks.push_back(std::move(rounds));
  }
  auto id = pki::EnrollOrResume(ctx, c.controller, *ca, "node", key, c.joinToken,
                                stateFile(c.keyPath, "identity.json"));
  if (!id) return id.error();
  base::log::Info("enrolled", {{"role", (*id)->Self.Role}, {"id", (*id)->Self.ID}});
  stopPaths.f = nullptr;  // from here on the rounds end with ctx, as the other tasks do

  l->id = *id;
  l->caPEM = *ca;
  // Captures copies, because the thread outlives this call and c belongs to the caller.
  l->tasks.emplace_back([ctx, id = *id, url = c.controller, ca = *ca, token = c.joinToken] {
    id->Maintain(ctx, url, ca, base::Duration(), token);
  });
  // Two clients here, unlike the shared one of plain links, because each expects a different role
  // from its peer.
  l->controller = l->id->HTTPClient(pki::ExpectRole("controller"));
  l->ledger = l->id->HTTPClient(pki::ExpectRole("ledger"));
  if (l->paths) {
    l->paths->watch(l->controller);
    l->paths->watch(l->ledger);
    l->tasks.emplace_back([ctx, paths = l->paths, client = l->controller, url = c.controller, ca = *ca, cachePath] {
      refreshFronts(ctx, *client, url, ca, cachePath, *paths);
    });
  }
  l->scheme = "https";
  // Requires a client certificate but does not look at its role; that check comes from wrapping
  // the handler in gatewayOnly.
  l->serverTLS = [id = l->id](base::http::Handler h) {
    base::http::ServerOptions o = apiOptions();
    o.tls = id->ServerConfig(base::http::ClientAuth::Require);
    return std::make_unique<base::http::Server>(std::move(h), std::move(o));
  };
  l->gatewayOnly = [id = l->id](base::http::Handler h) { return gatewayOnlyHandler(id, std::move(h)); };
  return l;
}

namespace {

// The key path without the extension of its file name.
std::string stem(const std::string& keyPath) {
  const size_t slash = keyPath.find_last_of("/\\");
  const size_t dot = keyPath.rfind('.');
  // A dot before the last separator belongs to a folder. In "keys.d/node" the dot is at 4 and the
  // slash at 6, so the path stays whole; in "keys/gpu0.key" they are at 9 and 4, which leaves
  // "keys/gpu0".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return keyPath;
  return keyPath.substr(0, dot);
}

}  // namespace

std::string stateFile(const std::string& keyPath, const std::string& name) { return stem(keyPath) + "." + name; }

std::string spoolFile(const std::string& keyPath) { return stem(keyPath) + ".attestations.spool"; }

base::Result<void> post(const base::Context& ctx, base::http::Client& client, const std::string& key,
                        const std::string& url, const nlohmann::ordered_json& body, const base::Clock& clock) {
  pki::Envelope env;
  // A sealing failure returns before anything is sent, yet is marked errPostRefused, so
  // transportError does not take it for an unreachable controller.
  if (auto sealed = pki::seal(key, body, clock.Now(), env); !sealed) {
    return base::Error(sealed.error().message(), errPostRefused);
  }
  auto resp = client.Post(ctx, url, "application/json", base::json::Canonical(env.ToJSON()));
  if (!resp) return resp.error();
  if (resp->status() < 300) return base::Ok();
  std::string line = std::to_string(resp->status());
  // Status 409 gives "409 Conflict"; a code without a known text leaves the bare number.
  if (auto text = base::http::StatusText(resp->status()); !text.empty()) line += " " + std::string(text);
  return base::Error(url + ": " + line, errPostRefused);
}

}  // namespace garnock

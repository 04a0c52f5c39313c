// The gateway stand-in as the client's tests start it: HTTPS on 127.0.0.1 under its own
// authority, steered over its "/standin/" routes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/json_loose.h"
#include "testing/standin/child.h"

namespace client::testing {

struct Gateway {
  standin::Child child;
  std::string host;  // "127.0.0.1:<port>"
  std::string url;   // "https://127.0.0.1:<port>"
  std::string caPEM;
};

// `mode` "serve" (HTTPS), or "garbage" and "stall", which speak no TLS at all.
inline base::Result<Gateway> StartGateway(const base::fs::TempDir& tmp, const std::string& mode = "serve") {
  static int n = 0;
  const std::string ca = tmp.Path("gateway-ca-" + std::to_string(++n) + ".pem");
  std::vector<std::string> args = {"-mode", mode};
  if (mode == "serve") args.insert(args.end(), {"-tls", "-ca-out", ca});
  auto child = standin::Start(GATEWAY_STANDIN, args);
  if (!child) return child.error();
  Gateway g;
  g.child = std::move(*child);
  g.host = "127.0.0.1:" + std::to_string(g.child.port);
  g.url = "https://" + g.host;
  if (mode == "serve") {
    auto pem = base::fs::ReadFile(ca);
    if (!pem) return pem.error();
    g.caPEM = *pem;
  }
  return g;
}

// The stand-in on plain http, as a gateway on this computer may be given.
inline base::Result<Gateway> StartPlainGateway() {
  auto child = standin::Start(GATEWAY_STANDIN, {});
  if (!child) return child.error();
  Gateway g;
  g.child = std::move(*child);
  g.host = "127.0.0.1:" + std::to_string(g.child.port);
  g.url = "http://" + g.host;
  return g;
}

// A client that trusts the given stand-ins' authorities.
inline base::http::ClientOptions Trusting(const std::vector<const Gateway*>& gateways) {
  base::http::ClientOptions o;
  base::http::TLSClientConfig tls;
  for (const Gateway* g : gateways) tls.rootsPEM += g->caPEM;
  o.tls = tls;
  return o;
}

// A call on the stand-in's steering routes, or on any of its routes.
inline nlohmann::json Call(const Gateway& g, const std::string& method, const std::string& path,
                           const nlohmann::json& body = nullptr) {
  base::http::Client c(Trusting({&g}));
  base::http::ClientRequest req;
  req.method = method;
  req.url = g.url + path;
  if (!body.is_null()) req.body = body.dump();
  auto resp = c.Do(base::Background(), req);
  if (!resp) return nullptr;
  return base::json::ParseLoose(resp->ReadAll(1 << 24).value_or(""));
}

inline void Script(const Gateway& g, const nlohmann::json& script) { (void)Call(g, "POST", "/standin/script", script); }
inline nlohmann::json Requests(const Gateway& g) { return Call(g, "GET", "/standin/requests")["requests"]; }

}  // namespace client::testing

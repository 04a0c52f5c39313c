/*
 * Turns the stored settings into a ready connection to the gateway, and uses it to ask which model
 * ids the account can use. The key is checked before anything else, so without a sign-in no
 * endpoints are opened and no call is made.
 */
#include "client/clibase/cli_gateway.h"

#include <nlohmann/json.hpp>

#include "client/platform/endpoints.h"
#include "client/platform/onions.h"
#include "client/platform/tor.h"
#include "client/settings/brand.h"

namespace client {

base::Result<cliGateway> cliPlatform(Store& store) {
  cliGateway g;
  g.key = store.Key();
  if (g.key.empty()) return base::Error(std::string(kNotSignedIn));
  const Config cfg = store.Get();
  std::string base = cfg.Gateway;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto endpoints = OpenEndpoints(store.Dir(), {std::string(kDefaultGateway)});
  // The configured address, stripped of its trailing slashes, goes first; the default gateway was
  // given as a further endpoint.
  endpoints->SetPrimary(base);
  g.transport = GatewayTransport(store, endpoints, OpenOnions(store.Dir()));
  g.platform = std::make_shared<Platform>(base, g.transport);
  g.base = base;
  return g;
}

base::Result<std::set<std::string>> platformIDs(const base::Context& ctx, Store& store) {
  if (store.Key().empty()) return base::Error("还没有登录");
  auto g = cliPlatform(store);
  if (!g) return g.error();
  auto [callCtx, cancel] = base::WithTimeout(ctx, kPlatformTimeout);
  nlohmann::json answer;
  auto r = g->platform->Do(callCtx, "GET", "/v1/models", g->key, nullptr, &answer);
  cancel();
  if (!r) return r.error();
  std::set<std::string> ids;
  // An answer of another shape gives an empty set, not an error, and entries without a text id are
  // skipped. Callers therefore cannot tell an odd answer from an empty list.
  if (answer.is_object() && answer.contains("data") && answer["data"].is_array()) {
    for (const auto& e : answer["data"]) {
      if (e.is_object() && e.contains("id") && e["id"].is_string()) ids.insert(e["id"].get<std::string>());
    }
  }
  return ids;
}

}  // namespace client

// The gateway as a command reaches it, and the network's model IDs: the command words,
// "connect" and "launch" ask the network through these, outside the client core.
//
//   auto g = client::cliPlatform(store);
//   if (g) g->platform->Do(ctx, "GET", "/v1/models", g->key, nullptr, &answer);
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "client/platform/platform.h"
#include "client/settings/store.h"

namespace client {

inline constexpr std::string_view kNotSignedIn = "还没有登录。先打开Tembra注册或登录，再来用命令行";

// The gateway as the command line reaches it: over the Tor switch and endpoint failover,
// with the Gateway setting's host as the failover's primary host.
struct cliGateway {
  std::shared_ptr<Platform> platform;  // its calls take at most kPlatformTimeout
  base::http::RoundTripFunc transport;  // the same way out, with no time-out of its own
  std::string base;                     // without trailing "/"
  std::string key;
};

// Fails with kNotSignedIn when no key is stored.
base::Result<cliGateway> cliPlatform(Store& store);

// The "id" of every model of the gateway's "/v1/models"; fails with "还没有登录" when no
// key is stored.
base::Result<std::set<std::string>> platformIDs(const base::Context& ctx, Store& store);

}  // namespace client

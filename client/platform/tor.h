// The Tor switch: the outermost transport of every client that talks to the platform.
//
// For each request it reads the "tor" and "tor_socks" settings. With Tor off the request
// goes to the direct layer (endpoint failover, failover.h). With Tor on it goes through
// the SOCKS5 proxy and never out directly: requests for the gateway's API ("/v1/" on the
// built-in gateway host) and the chat site's API ("/api/" on the built-in chat site) go
// to that service's onion hosts (onions.h), everything else to its own host through Tor.
//
//   base::http::RoundTripFunc t = client::GatewayTransport(store, endpoints, client::OpenOnions(dataDir));
//   client::Platform platform(cfg.Gateway, t);
//
// The rewrite to an onion host is the one place where a gateway request is plain http:
// the onion service itself authenticates the host and encrypts the way end to end.
// A missing proxy fails the request with `kTorError`, wrapped with the connection error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/http/url.h"
#include "client/platform/endpoints.h"
#include "client/platform/onions.h"
#include "client/settings/store.h"

namespace client {

// Returned, wrapped, whenever Tor is on and its proxy cannot be reached.
inline const base::Error& kTorError = base::Sentinel(
    "没有找到 Tor（已开启“经 Tor 访问”，所以这次请求没有发出，也不会改走直连）。请先启动 Tor，或在账户页关掉“经 Tor 访问”");
// Wrapped by the error of a proxy that answered a connect with a reply code: the target
// could not be reached through Tor, so the next onion host may be tried.
inline const base::Error& kTorUnreachable = base::Sentinel("tor: the target could not be reached");

inline constexpr std::string_view kDefaultTorProxy = "127.0.0.1:9050";

// "tor: could not reach <host> (SOCKS code <code>)", wrapping kTorUnreachable.
base::Error torUnreachable(std::string_view host, uint8_t code);

// A connection to host:port through the SOCKS5 proxy at `proxy`, naming the target by its
// host name so nothing is looked up here. Returns the connected socket, which the caller
// owns.
base::Result<int> socksDial(const base::Context& ctx, std::string_view proxy, std::string_view host,
                            std::string_view port);

// The SOCKS5 exchange of socksDial on the connected `fd`, which stays open either way.
base::Result<void> socksHandshake(int fd, std::string_view host, std::string_view port);

// Succeeds when something at `address` answers a SOCKS5 greeting, whatever method it picks.
base::Result<void> torCheck(const base::Context& ctx, std::string_view address);

// The hosts whose API requests go to onion services.
struct OnionTargets {
  std::string gatewayHost;  // host of the built-in gateway address
  std::string chatHost;     // host of the built-in chat site
  static OnionTargets BuiltIn();
};

// "gateway" or "chat" when the request address is for that service's API.
std::optional<std::string> onionFor(const base::http::URL& u, const OnionTargets& targets);

class torSwitch {
 public:
  // `direct` serves the requests while Tor is off. `proxyOptions` are the options of the
  // clients made per proxy address (their dial is replaced).
  torSwitch(const Store& store, base::http::RoundTripFunc direct, std::shared_ptr<Onions> onions,
            OnionTargets targets = OnionTargets::BuiltIn(), base::http::ClientOptions proxyOptions = {});

  base::Result<base::http::ClientResponse> RoundTrip(const base::Context& ctx, base::http::ClientRequest req);
  // The client that opens its connections through the proxy at `proxy`, made once.
  std::shared_ptr<base::http::Client> viaTor(const std::string& proxy);

 private:
  const Store& store_;
  const base::http::RoundTripFunc direct_;
  const std::shared_ptr<Onions> onions_;
  const OnionTargets targets_;
  const base::http::ClientOptions proxyOptions_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<base::http::Client>> socks_;
};

base::http::RoundTripFunc NewTorSwitch(std::shared_ptr<torSwitch> s);

// The gateway transport of one builder: a Tor switch over endpoint failover over the
// default transport, or over the default transport alone when `eps` is null. `direct`
// are the options of the default transport's client.
base::http::RoundTripFunc GatewayTransport(const Store& store, std::shared_ptr<Endpoints> eps,
                                           std::shared_ptr<Onions> onions, base::http::ClientOptions direct = {});

}  // namespace client

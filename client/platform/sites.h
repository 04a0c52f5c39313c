// Site ranking: the gateway is served from several sites under the primary host's
// domain. A pass asks the primary for its list ("/v1/sites"), measures how quickly each
// site completes a TLS handshake from here, and hands the ranking to `Endpoints`, whose
// nearest usable site becomes the host tried first (Endpoints::RunSites and rankSites,
// defined in sites.cc). The choice among sites keeps the path selector's hysteresis, so
// a site that is still good stays first until the selector switches.
//
//   std::thread([=] { eps->RunSites(ctx, platformTransport, [&store] { return store.Get().Tor; }); });
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/http/dial.h"
#include "base/time.h"

namespace client {

// The "url" values of the site list at `base` + "/v1/sites", in order; 15 s at most.
base::Result<std::vector<std::string>> fetchSites(const base::Context& ctx, const base::http::RoundTripFunc& client,
                                                  std::string_view base);

// The domain that sites of `host` must belong to: the host in lower case without its
// port, less its first label when it has three or more labels.
std::string siteDomain(std::string_view host);

// The distinct lower-case host names of the https addresses under `domain` (the domain
// itself or a name ending in "." and the domain), without port, user, query or path.
std::vector<std::string> cleanSites(std::string_view domain, const std::vector<std::string>& urls);

// How the handshake probe reaches a site; tests give their own dial and trust anchors.
struct HandshakeOptions {
  base::http::DialFunc dial{};  // unset: a TCP connection within 5 s
  std::string rootsPEM{};     // empty: the system's trusted roots
};

// The time a TLS 1.2+ handshake with `host` port 443 took, the certificate checked for
// the name; 5 s at most. Any failure is a failed probe.
base::Result<base::Duration> handshakeTime(const base::Context& ctx, const std::string& host,
                                           const HandshakeOptions& options = {});

}  // namespace client

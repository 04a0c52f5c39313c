// The transport layer that sends a gateway request to the next gateway host when it could
// not be sent to one, so that a blocked or broken host name does not cut the client off.
//
//   auto eps = client::OpenEndpoints(dataDir, builtIn);
//   base::http::RoundTripFunc transport = client::NewFailover(eps, client::DefaultTransport());
//   auto resp = transport(ctx, request);
//
// Only a request that provably never reached a host is sent again: a failed name lookup,
// a refused connection, or a failure (a time-out included) before the connection and its
// TLS handshake were ready. A reset or a time-out once the request went out is returned
// as it is, since the gateway may have acted on it. Requests to hosts that `Endpoints`
// does not know, plain http requests and requests whose body cannot be replayed (unsized,
// or more than 8 MiB) are sent once, unchanged.
#pragma once

#include <cstdint>
#include <memory>

#include "base/http/client.h"
#include "client/platform/endpoints.h"
#include "client/platform/replay_body.h"

namespace client {

base::http::RoundTripFunc NewFailover(std::shared_ptr<Endpoints> eps, base::http::RoundTripFunc base);

// The default transport: a client of its own without a time-out (each request brings its
// own), kept alive by the function.
base::http::RoundTripFunc DefaultTransport(base::http::ClientOptions options = {});

}  // namespace client

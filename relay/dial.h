// The node's TLS dial to a relay, shared by the offers and the ranking probes.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/http/tls_conn.h"
#include "relay/selector.h"

namespace relay {

// TLS 1.3 with the node's certificate and "duvra-relay/1": a known ID must be exactly
// that relay's, an address alone accepts any relay certificate.
base::http::TLSClientConfig relayTLS(const pki::Identity& id, const RelayInfo& r);
// TCP and the handshake within 5 s of now (and within `ctx`).
base::Result<std::unique_ptr<base::http::TLSConn>> dialRelay(const base::Context& ctx, const pki::Identity& id,
                                                             const RelayInfo& r);

}  // namespace relay

// Which peer a TLS client accepts, and the protocol names it offers for it.
//
//   auto client = identity->HTTPClient(pki::ExpectRole("controller"));
//   auto tunnel = identity->ClientConfig(pki::ExpectID("node", headID));
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pki {

// Accepts a server's (role, ID) or refuses it with the error the connection fails with.
using Verifier = std::function<base::Result<void>(std::string_view role, std::string_view id)>;

// Any ID of the role: "server is a %s, want %s".
Verifier ExpectRole(std::string role);
// Exactly that role and ID: "server is %s/%s, want %s/%s".
Verifier ExpectID(std::string role, std::string id);

// The ALPN names a client with this verifier offers: asked in turn whether it accepts
// "relay", "controller", "ledger" (with an empty ID); the first that it accepts decides.
std::vector<std::string> alpnFor(const Verifier& v);

}  // namespace pki

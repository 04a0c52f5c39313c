// Component identities as certificates carry them.
//
// Every component (controller, node, relay, ledger, gateway, operator) is one Ed25519 key;
// its identity ID is NodeID of the public key (keyfile.h). A component certificate names
// its holder with exactly one URI "tamsel://ROLE/ID", and `PeerOf` reads that back,
// refusing a certificate whose ID is not the hash of its own key.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/crypto/x509.h"
#include "base/error.h"
#include "pki/keyfile.h"

namespace pki {

// The six roles, compared byte for byte everywhere.
inline constexpr std::array<std::string_view, 6> kRoles = {"controller", "node", "relay", "ledger", "gateway", "operator"};
bool IsRole(std::string_view role);

// The identity ID of a 32-byte public key; the same value as NodeID.
inline std::string ID(std::string_view publicKey) { return NodeID(publicKey); }

// What a component certificate says about its holder.
struct Peer {
  std::string Role;
  std::string ID;
  friend bool operator==(const Peer&, const Peer&) = default;
};

// The role and ID named by a component certificate. The role is not checked against
// the six names: callers compare it with the one they expect.
base::Result<Peer> PeerOf(const base::crypto::Certificate& cert);

}  // namespace pki

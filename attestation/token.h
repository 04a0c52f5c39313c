// Signing claims, and the token that carries claims and signatures from the node to the
// controller and from the controller to clients.
//
// A verifier signs with Sign; whoever checks a token counts the listed verifiers whose
// signature holds with Signers and compares the count with its quorum. The end-to-end key
// travels beside the claims unsigned: only KeyCommitted ties it to the claims' commitment.
//
//   auto sig = attestation::Sign(claims, "v1", verifierPrivateKey);
//   attestation::Token t{.Claims = claims, .Sigs = {*sig}};
//   if (t.Signers(trusted) < quorum) return refuse();
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "attestation/claims.h"
#include "base/error.h"
#include "base/json.h"
#include "e2e/keys.h"

namespace attestation {

// Verifier name -> its 32-byte Ed25519 public key.
using VerifierKeys = std::map<std::string, std::string, std::less<>>;

struct Token {
  attestation::Claims Claims{};  // "claims"
  std::vector<Sig> Sigs{};       // "sigs": in the order of the node's verifier list
  // "e2e_pub", left out when absent: the key users encrypt to; not signed.
  std::optional<e2e::PublicKey> E2E{};

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);

  // The number of distinct verifiers of `keys` whose signature over the claims' canonical
  // bytes holds. Repeated signatures of one verifier count once; signatures of unlisted
  // verifiers, or of verifiers listed with a key that is not 32 bytes, are passed over.
  int Signers(const VerifierKeys& keys) const;
  // True when E2E is present and its Hash is the claims' commitment.
  bool KeyCommitted() const;

  friend bool operator==(const Token&, const Token&) = default;
};

// `verifier`'s signature over the canonical bytes of `claims`, made with its 64-byte Ed25519
// private key.
base::Result<Sig> Sign(const Claims& claims, std::string_view verifier, std::string_view privateKey);

}  // namespace attestation

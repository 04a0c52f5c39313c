// What a node and a verifier say to each other over POST /v1/attest: the request with the
// evidence (and, for a co-signature, the claims another verifier already signed) and the
// answer with the claims and this verifier's signature.
//
//   attestation::AttestRequest req{.NodeID = id, .Nonce = nonce, .Evidence = {gpu, cpu}};
//   // a later verifier: req.Proposed = first.Claims;
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "attestation/claims.h"
#include "attestation/evidence.h"
#include "base/json.h"

namespace attestation {

struct AttestRequest {
  std::string NodeID{};                // "node_id"
  std::string Nonce{};                 // "nonce"
  std::vector<attestation::Evidence> Evidence{};  // "evidence": 1 to 8 items
  int64_t TTLSeconds = 0;              // "ttl_seconds": 0 or less means 1 hour
  std::string E2EKey{};                // "e2e_key", left out when empty
  std::optional<Claims> Proposed{};    // "proposed", left out when absent: co-sign these

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct AttestResponse {
  attestation::Claims Claims{};  // "claims"
  attestation::Sig Sig{};        // "sig"

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

}  // namespace attestation

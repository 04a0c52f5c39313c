// The statement that attestation verifiers sign about a node, and one verifier's signature.
// The controller keeps the accepted claims with their signatures in its attestation records;
// the claims' JSON form below is also the order of their canonical signed form.
//
//   attestation::Claims c{.NodeID = id, .Nonce = nonce, .Class = "confidential"};
//   o["claims"] = c.ToJSON();
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/time.h"

namespace attestation {

struct Claims {
  std::string NodeID{};       // "node_id"
  std::string Nonce{};        // "nonce": the controller's nonce, 32 hex digits
  std::string Measurement{};  // "measurement": the confidential VM's software measurement
  std::string GPU{};          // "gpu"
  std::string CPU{};          // "cpu"
  // "devices": hardware identifiers the appraisals proved; absent (null) and empty ([]) are
  // different statements and stay apart.
  std::optional<std::vector<std::string>> Devices{};
  std::string Class{};   // "class": "confidential", or "secret" with an end-to-end key
  std::string E2EKey{};  // "e2e_key", left out when empty
  base::Time Issued{};   // "issued"
  base::Time Expires{};  // "expires"

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const Claims&, const Claims&) = default;
};

struct Sig {
  std::string Verifier{};   // "verifier": the verifier's name as the controller lists it
  std::string Signature{};  // "signature": 64 bytes, base64 in JSON

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const Sig&, const Sig&) = default;
};

}  // namespace attestation

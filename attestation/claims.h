// The statement that attestation verifiers sign about a node, its canonical byte form, and
// one verifier's signature over it.
//
// Verifiers sign Canonical(); the controller counts signatures over it (Token::Signers) and
// files the accepted claims under Ref(); the chat page rebuilds the same bytes to check a
// token itself. The bytes are never stored: every side rebuilds them from decoded claims, so
// the JSON form must bring every string and every nanosecond of the times back unchanged.
//
//   attestation::Claims c{.NodeID = id, .Nonce = nonce, .Class = attestation::kClassConfidential};
//   std::string signed_bytes = c.Canonical();
//   std::string ref = c.Ref();  // 32 hex digits
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/time.h"

namespace attestation {

// The data classes that attested claims may carry.
inline constexpr char kClassConfidential[] = "confidential";
inline constexpr char kClassSecret[] = "secret";  // with an end-to-end key commitment

struct Claims {
  std::string NodeID{};       // "node_id"
  std::string Nonce{};        // "nonce": the controller's nonce, 32 hex digits
  std::string Measurement{};  // "measurement": the confidential VM's software measurement
  std::string GPU{};          // "gpu"
  std::string CPU{};          // "cpu"
  // "devices": hardware identifiers the appraisals proved, the GPU appraisal's first; absent
  // (null) and empty ([]) are different statements and stay apart.
  std::optional<std::vector<std::string>> Devices{};
  std::string Class{};   // "class": "confidential", or "secret" with an end-to-end key
  std::string E2EKey{};  // "e2e_key", left out when empty: Hash of the end-to-end public key
  base::Time Issued{};   // "issued"
  base::Time Expires{};  // "expires"

  // The JSON form, devices in the order the verifier listed them.
  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);

  // The signed bytes: the JSON form with the devices sorted in byte order, so claims that
  // differ only in the order of their devices sign and file alike.
  std::string Canonical() const;
  // Lower-case hex SHA-256 of Canonical(), cut to 32 digits.
  std::string Ref() const;
  // Issued <= t < Expires.
  bool ValidAt(base::Time t) const;

  friend bool operator==(const Claims&, const Claims&) = default;
};

// One verifier's signature over the canonical bytes of claims.
struct Sig {
  std::string Verifier{};   // "verifier": the verifier's name as the controller lists it
  std::string Signature{};  // "signature": 64 bytes, base64 in JSON

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const Sig&, const Sig&) = default;
};

}  // namespace attestation

// Attestation and trust records that the controller keeps: accepted attestation records
// with their claims and signatures, the allow-list of software measurements and the
// quarantine records with their spot-check evidence (all saved in the state file), and the
// in-memory nonces, audit windows and spot-check rates.
//
// Each record writes itself in declaration order; keys marked "omitted" are left out when
// empty and the others always written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "attestation/claims.h"
#include "base/json.h"
#include "base/time.h"
#include "e2e/keys.h"

namespace garnock {

// One accepted attestation token, keyed by its reference.
struct AttestRecord {
  std::string Ref{};                     // "ref"
  attestation::Claims Claims{};          // "claims"
  base::Time Since{};                    // "since"
  base::Time Until{};                    // "until"
  std::string Revoked{};                 // "revoked", omitted
  std::vector<attestation::Sig> Sigs{};  // "sigs", omitted
  std::optional<e2e::PublicKey> E2E{};   // "e2e_pub", omitted when absent

  // Since <= t < Until; a revocation moves Until to its own time.
  bool validAt(base::Time t) const { return Since <= t && t < Until; }

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const AttestRecord&, const AttestRecord&) = default;
};

// An allowed software measurement, keyed by its hash.
struct Measurement {
  std::string Name{};     // "name"
  base::Time Added{};     // "added"
  std::string Revoked{};  // "revoked", omitted

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const Measurement&, const Measurement&) = default;
};

// One spot-check result.
struct auditResult {
  double Similarity = 0;    // "similarity"
  std::string Kind{};       // "kind", omitted
  std::string RequestID{};  // "request_id"
  base::Time At{};          // "at"

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const auditResult&, const auditResult&) = default;
};

// A node's quarantine record.
struct quarantine {
  std::string Reason{};                // "reason"
  base::Time At{};                     // "at"
  std::vector<auditResult> Evidence{};  // "evidence"
  bool Confirmed = false;              // "confirmed", omitted
  std::string ConfirmedBy{};           // "confirmed_by", omitted
  base::Time ConfirmedAt{};            // "confirmed_at", omitted
  bool Slashed = false;                // "slashed", omitted

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const quarantine&, const quarantine&) = default;
};

// A node's outstanding attestation nonce; memory only.
struct nonceRec {
  std::string Nonce{};
  base::Time Exp{};
};

// Spot-check rates.
struct CheckRates {
  double New = 0;
  double Settled = 0;
  int64_t SettledAfter = 0;
};

// The one process-wide default, shared by the controller and its command line.
inline const CheckRates kDefaultCheckRates{.New = 0.2, .Settled = 0.05, .SettledAfter = 2000};

}  // namespace garnock

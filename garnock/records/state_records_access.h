// Tenant access's records that the controller keeps: API keys with their delegations,
// invites, pending e-mail codes, per-tenant limits and day token counts, one-time join
// tokens and enrolments (all saved in the state file), and the in-memory ones: the trial
// gate, the gateways' minute usage, gateway sites and the tenants' vault records.
//
// Each record writes itself in declaration order; keys marked "omitted" are left out when
// empty and the others always written.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/time.h"

namespace garnock {

// The delegation carried by a delegated key.
struct KeyGrant {
  std::string App{};     // "app"
  double Budget = 0;     // "budget": 0 means no budget
  base::Time Expires{};  // "expires", omitted
  base::Time Created{};  // "created"
  std::string From{};    // "from", omitted

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const KeyGrant&, const KeyGrant&) = default;
};

// One stored API key (its hash only).
struct APIKey {
  std::string ID{};      // "id": the first 12 characters of Hash
  std::string Hash{};    // "hash"
  std::string Tenant{};  // "tenant"
  std::string Class{};   // "class"
  int64_t RPM = 0;       // "rpm"
  int64_t TPM = 0;       // "tpm", omitted
  int64_t TPD = 0;       // "tpd", omitted
  bool Disabled = false;  // "disabled", omitted
  std::string Note{};    // "note", omitted
  base::Time Created{};  // "created", omitted
  std::optional<KeyGrant> Grant{};  // "grant", omitted when absent
  std::string Device{};  // "device", omitted
  std::string Name{};    // "name", omitted

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const APIKey&, const APIKey&) = default;
};

// One stored invite, keyed by the code's hash.
struct invite {
  double Credits = 0;     // "credits"
  int64_t Uses = 0;       // "uses"
  int64_t Used = 0;       // "used"
  base::Time Expires{};   // "expires"
  int64_t RPM = 0;        // "rpm"
  std::string Note{};     // "note", omitted
  std::string Issuer{};   // "issuer"
  std::vector<std::string> Tenants{};  // "tenants", omitted
  base::Time Created{};   // "created"
  bool Revoked = false;   // "revoked", omitted

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const invite&, const invite&) = default;
};

// The pending code of one e-mail address.
struct emailCode {
  std::string Hash{};    // "hash"
  base::Time Sent{};     // "sent"
  base::Time Expires{};  // "expires"
  int64_t Tries = 0;     // "tries"

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const emailCode&, const emailCode&) = default;
};

// Per-tenant limits; 0 means none of its own. Every key omitted.
struct TenantLimits {
  int64_t RPM = 0;  // "rpm"
  int64_t TPM = 0;  // "tpm"
  int64_t TPD = 0;  // "tpd"

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const TenantLimits&, const TenantLimits&) = default;
};

// One tenant's tokens of its last active UTC day.
struct dayTokens {
  std::string Day{};   // "day"
  int64_t Tokens = 0;  // "tokens"

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const dayTokens&, const dayTokens&) = default;
};

// A one-time join token, keyed by the token's hash.
struct joinToken {
  std::string Device{};  // "device", omitted
  std::string Role{};    // "role"
  base::Time Expires{};  // "expires"
  std::string BindID{};  // "bind_id", omitted
  std::string Note{};    // "note", omitted
  std::string Issuer{};  // "issuer"
  std::string Trust{};   // "trust", omitted
  std::string UsedBy{};  // "used_by", omitted
  std::string Owner{};   // "owner", omitted
  base::Time UsedAt{};   // "used_at", omitted

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const joinToken&, const joinToken&) = default;
};

// An enrolled identity: its role and when it was last admitted or renewed.
struct enrollment {
  std::string Role{};  // "role"
  base::Time Last{};   // "last"

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const enrollment&, const enrollment&) = default;
};

// One tenant's use in one minute, as gateway instances exchange it.
struct minuteUse {
  int64_t Minute = 0;  // "minute"
  int64_t Req = 0;     // "req"
  int64_t Tok = 0;     // "tok"
};

struct SignupRequest;

// The free-trial admission gate; memory only, with a lock of its own, always taken after
// the controller's (access/trial_gate.cc).
struct trialGate {
  std::mutex mu;
  std::map<std::string, base::Time> used{};                    // challenge -> when used
  std::map<std::string, std::vector<base::Time>> perSource{};  // address -> admissions, 24 h
  std::string day{};                                           // the UTC day `today` counts
  int64_t today = 0;

  // Admits the sign-up's trial at `now` (status 0) or says why not: an HTTP status and
  // the words to answer.
  std::pair<int, std::string> admit(base::Time now, const SignupRequest& req);
  // Takes one admission of the request's address and of the day back; the challenge
  // stays used.
  void refund(const SignupRequest& req);
};

// A gateway site.
struct Site {
  std::string Name{};     // "name"
  std::string URL{};      // "url"
  std::string Region{};   // "region", omitted
  std::string Gateway{};  // "gateway"

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const Site&, const Site&) = default;
};

struct siteEntry {
  Site site{};
  base::Time Seen{};
};

// One account's vault, as stored and as answered.
struct vaultRecord {
  int64_t Rev = 0;       // "rev"
  std::string Blob{};    // "blob"
  base::Time Updated{};  // "updated", omitted

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const vaultRecord&, const vaultRecord&) = default;
};

}  // namespace garnock

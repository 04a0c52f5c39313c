// The bodies and answers of the API-key routes. A key's text is "sk-tam-" and 64 hex
// digits; only its SHA-256 is stored, and the text is answered once, by the route that
// made it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/time.h"

namespace garnock {

// The lower-case hex SHA-256 of a key text (or a recovery code).
std::string HashAPIKey(std::string_view text);

// The answer that hands a new key to its account.
struct SignupResponse {
  std::string Tenant{};        // "account"
  std::string KeyID{};         // "key_id"
  std::string Key{};           // "api_key"
  double Credits = 0;          // "credits", always written
  std::string Hash{};          // "key_hash"
  std::string Class{};         // "class"
  int64_t RPM = 0;             // "rpm"
  std::string RecoveryCode{};  // "recovery_code", omitted

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

struct APIKeyRequest {
  std::string Tenant{};  // "tenant"
  std::string Class{};   // "class"
  int64_t RPM = 0;       // "rpm"
  std::string Note{};    // "note", omitted

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

// One row of a tenant's own key list.
struct OwnKey {
  std::string ID{};        // "id"
  std::string Note{};      // "note", omitted
  bool Disabled = false;   // "disabled", omitted
  bool Delegated = false;  // "delegated", omitted
  base::Time Created{};    // "created", omitted
  base::Time LastUsed{};   // "last_used", omitted

  nlohmann::ordered_json ToJSON() const;
};

}  // namespace garnock

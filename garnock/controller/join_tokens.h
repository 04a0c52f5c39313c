// One-time join tokens: what an operator asks for, what it gets back once, and the hash
// under which the controller keeps the token afterwards; and the refusal of admission
// that callers tell apart from the others.
//
// The token text leaves the controller only in the answer of POST /v1/tokens; the state
// holds `tokenHash` of it, so a copy of the state file admits nobody.
//
//   std::string text = newJoinTokenText();            // "jt1." + 48 hex digits
//   c->tokens[tokenHash(text)] = joinToken{...};
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace garnock {

// Admission's one refusal that callers single out: the enrolment route answers it 403.
inline const base::Error& ErrIdentityRevoked = base::Sentinel("identity revoked");

// The lower-case hex SHA-256 of the text: how every secret code is stored.
std::string tokenHash(std::string_view text);

// "jt1." and 24 random bytes in lower-case hex.
std::string newJoinTokenText();

// True for a name of the account pattern ^[a-z0-9][a-z0-9._-]{0,62}$.
bool validAccountName(std::string_view name);

// The body of POST /v1/tokens.
struct TokenRequest {
  std::string Role{};     // "role"
  int64_t TTL = 0;        // "ttl": nanoseconds
  std::string BindID{};   // "bind_id", omitted
  std::string Note{};     // "note", omitted
  std::string Trust{};    // "trust", omitted: "volunteer"
  std::string Owner{};    // "owner", omitted: node tokens only

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

// The answer of POST /v1/tokens.
struct TokenResponse {
  std::string Token{};   // "token"
  base::Time Expires{};  // "expires"

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

}  // namespace garnock

// The bodies and answers of the invite routes. An invite code is "inv-" and 32 hex digits;
// the controller keeps only its digest, and the invite's ID is the first 12 digits of that
// digest, so an operator can name an invite without holding its code.
//
//   InviteRequest req{.Credits = 5, .Uses = 2, .TTL = (base::kHour * 24).nanoseconds(), .RPM = 60};
//   operatorCall(ctx, s, "/v1/invites", req.ToJSON(), &answer);   // InviteResponse
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/time.h"

namespace garnock {

// The body of POST /v1/invites.
struct InviteRequest {
  double Credits = 0;   // "credits"
  int64_t Uses = 0;     // "uses"
  int64_t TTL = 0;      // "ttl": nanoseconds
  int64_t RPM = 0;      // "rpm"
  std::string Note{};   // "note", omitted

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

// Its answer; the only time the code is shown.
struct InviteResponse {
  std::string Code{};    // "code"
  std::string ID{};      // "id"
  base::Time Expires{};  // "expires"

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

// One row of GET /v1/invites.
struct InviteView {
  std::string ID{};       // "id"
  double Credits = 0;     // "credits"
  int64_t Uses = 0;       // "uses"
  int64_t Used = 0;       // "used"
  int64_t RPM = 0;        // "rpm"
  std::string Note{};     // "note", omitted
  std::string Issuer{};   // "issuer"
  base::Time Created{};   // "created"
  base::Time Expires{};   // "expires"
  std::string Status{};   // "status": "valid", "used up", "expired" or "revoked"
  std::vector<std::string> Tenants{};  // "tenants", omitted

  nlohmann::ordered_json ToJSON() const;
};

// The ID an invite is known by: the first 12 digits of its code's digest.
inline constexpr size_t kInviteIDLength = 12;

}  // namespace garnock

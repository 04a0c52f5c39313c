// The body and the answers of the delegated-key routes: a tenant hands an application a key
// of its own, with an optional budget and end, that can be revoked alone.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "base/time.h"

namespace garnock {

// The body of POST /v1/tenants/{tenant}/grants.
struct GrantRequest {
  std::string App{};   // "app"
  double Budget = 0;   // "budget"
  int64_t Days = 0;    // "days": 0 means no end
  std::string From{};  // "from", omitted

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

// One delegated key as its tenant sees it.
struct GrantView {
  std::string ID{};       // "id": the key's ID
  std::string App{};      // "app"
  double Budget = 0;      // "budget"
  double Spent = 0;       // "spent", rounded to millionths
  base::Time Expires{};   // "expires", omitted
  base::Time Created{};   // "created"
  bool Disabled = false;  // "disabled", omitted

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

}  // namespace garnock

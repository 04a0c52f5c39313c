// The body of POST /v1/signup, which the platform gateway sends for a person: an invite
// code, the account name wanted and, for a free trial, what the trial gate counts.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"

namespace garnock {

struct SignupRequest {
  std::string Code{};            // "invite_code": surrounding spaces ignored
  std::string Tenant{};          // "account"
  std::string TrialChallenge{};  // "trial_challenge", omitted: set only on a free trial
  std::string TrialSource{};     // "trial_source", omitted: the caller's network address
  int64_t TrialPerSource = 0;    // "trial_per_source", omitted: per address in 24 h (0: any)
  int64_t TrialPerDay = 0;       // "trial_per_day", omitted: per UTC day in all (0: any)

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

}  // namespace garnock

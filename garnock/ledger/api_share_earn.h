// The gateway's report of an owner's API-share earning: the body of
// POST /v1/tenants/{tenant}/api-earnings and the check of its parts.
//
//   {"credits":3,"ref":"0123456789abcdef","model":"api/chat","parts":[{"req":"r1","credits":3}]}
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace garnock {

// One request inside a report.
struct apiEarnPart {
  std::string Req{};   // "req": the request ID as the gateway reported its usage
  double Credits = 0;  // "credits": the part of the earning that comes from it

  void ReadJSON(const base::json::Reader& r);
};

struct apiEarnRequest {
  double Credits = 0;               // "credits"
  std::string Ref{};                // "ref": 16 to 64 lower-case hex digits, booked once
  std::string Model{};              // "model": only named in the journal note
  std::vector<apiEarnPart> Parts{};  // "parts"

  void ReadJSON(const base::json::Reader& r);
};

// Whether the parts may make up `credits`: none at all, or at most 20,000 parts, none
// negative and none with a request ID over 64 bytes, whose sum is within
// max(credits, 1) × 0.000001 of it.
bool partsMatch(const std::vector<apiEarnPart>& parts, double credits);

}  // namespace garnock

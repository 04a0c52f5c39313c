// The redundancy profiles file of "-redundancy": settings for adding replicas toward each
// model's availability target, chosen by how many nodes are online.
//
//   auto p = garnock::LoadProfiles("profiles.json");   // kind "quorvel-pro-profiles"
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "garnock/records/state_records_scale.h"

namespace garnock {

struct ProfileScale {
  std::string Name{};    // "scale"."Name"
  int64_t MaxNodes = 0;  // "scale"."MaxNodes": 0 means no upper bound
  RedundancyParams Use{};  // "use"
};

struct Profiles {
  std::string ID{};                  // "id"
  std::string Kind{};                // "kind"
  std::vector<ProfileScale> Scales{};  // "scales"
  double SiteAvail = 0;              // "site_avail": 0.995 when absent

  // The scale for n online nodes: the first whose bound is 0 or at least n, else the last.
  const ProfileScale& Select(int64_t n) const;
};

base::Result<std::shared_ptr<const Profiles>> LoadProfiles(const std::string& path);

}  // namespace garnock

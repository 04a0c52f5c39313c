// The pages' switch of one local model's harness: an "off" entry for the model at the head
// of the user's "harness-local.json", and the profile state the model page shows.
//
//   if (auto r = client::setHarnessOff(dataDir, "qwen3:8b", true); !r) ...
//   auto view = client::harnessView(client::localProfiles(dataDir), model);  // {"has":true,"on":false}
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "client/harness/harness_profile.h"
#include "client/models/local_model.h"

namespace client {

inline constexpr std::string_view kHarnessNotList = "harness-local.json is not a list; fix it by hand first";

// "has", "on" and, while the profile is on and has one, "score".
nlohmann::ordered_json harnessView(const std::vector<HarnessProfile>& local, const LocalModel& model);
// Whether the profile is the switch's own "off" entry for that model.
bool isOffLine(const std::string& name, const HarnessProfile& p);
// Adds (off) or removes (on) the model's "off" entry. Other entries, profiles or not, stay
// as they are; a file that is not a JSON list is never rewritten.
base::Result<void> setHarnessOff(const std::string& dataDir, const std::string& name, bool off);

}  // namespace client

// The records the desktop program shares with the core (the active-core pointer, the start-up
// health record, the core's notes) as JSON objects in which no object names a member twice:
// nlohmann keeps the last of two equal names where another reader may keep the first, so a
// record that repeats one is refused rather than read one way here and another there. What
// comes from the core is outside bytes: nesting is bounded as base::json's loose reader bounds it.
//
//   auto j = desktop::ParseUniqueObject(text);
//   if (!j) return j.error();  // "not a JSON object" or "a member is given twice"
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace desktop {

base::Result<nlohmann::json> ParseUniqueObject(std::string_view text);

}  // namespace desktop

// JSON objects in which no object names a member twice, for records that two programs share
// (the desktop program and the core): nlohmann keeps the last of two equal names where another
// reader may keep the first, so a record that repeats one is refused rather than read one way
// here and another there. Nesting is bounded as the loose reader bounds it.
//
//   auto j = base::json::ParseUniqueObject(text);
//   if (!j) return j.error();  // "not a JSON object" or "a member is given twice"
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace base::json {

Result<nlohmann::json> ParseUniqueObject(std::string_view text);

}  // namespace base::json

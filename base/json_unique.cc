/*
 * Parses text into a JSON object in one pass, while a callback keeps a stack of name sets, one per
 * open object, and a repeated name fails the call afterwards.
 */
#include "base/json_unique.h"

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_loose.h"

namespace base::json {

Result<nlohmann::json> ParseUniqueObject(std::string_view text) {
  const Error notObject("not a JSON object");
  if (!NestedWithin(text, kLooseDepth)) return notObject;
  // The parser's callback sees every object's names as they arrive.
  std::vector<std::set<std::string>> seen;
  bool duplicate = false;
  auto check = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) seen.emplace_back();
    if (event == E::object_end && !seen.empty()) seen.pop_back();
    // insert() reports false for a name already in the innermost set, so {"k":1,"x":{"k":2}}
    // passes.
    if (event == E::key && !seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) duplicate = true;
    return true;
  };
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), check, /*allow_exceptions=*/false);
  // Tested before the flag, so malformed text reports this error even if it repeats a name.
  if (j.is_discarded() || !j.is_object()) return notObject;
  if (duplicate) return Error("a member is given twice");
  return j;
}

}  // namespace base::json

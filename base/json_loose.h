// Reading JSON that comes from outside (request bodies, other programs' answers, files that
// other programs wrote) where text that is not JSON is simply not what a reader looks for:
// it reads as a discarded value (is_discarded(): no object, no array, nothing a reader
// asks for), so the reader tests for the kind it wants and needs no error path of its own.
//
// Nesting is bounded by kLooseDepth, checked before the parser builds anything: the same
// bound as Parse's (json.h says why it is no deeper).
//
//   nlohmann::json body = base::json::ParseLoose(text);
//   if (!body.is_object()) return writeErr(w, 400, "unreadable request");
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"

namespace base::json {

inline constexpr int kLooseDepth = kMaxDepth;

// Whether no array or object in `text` opens more than `maxDepth` levels deep. Brackets
// inside strings do not count; a stray closing bracket does not lower the count below zero.
// For text that the parser accepts up to some point, that part nests exactly as counted.
bool NestedWithin(std::string_view text, int maxDepth);

// `text` as one JSON value with white space around it; a discarded value when it is
// anything else or nests deeper than kLooseDepth.
nlohmann::json ParseLoose(std::string_view text);
nlohmann::ordered_json ParseLooseOrdered(std::string_view text);
// The first JSON value of `text`; what follows it is not read.
nlohmann::json ParseLooseFirst(std::string_view text);
nlohmann::ordered_json ParseLooseFirstOrdered(std::string_view text);

}  // namespace base::json

// Reading JSON that comes from outside (request bodies, other programs' answers, files that
// other programs wrote) where text that is not JSON is simply not what a reader looks for:
// it reads as a discarded value (is_discarded(): no object, no array, nothing a reader
// asks for), so the reader tests for the kind it wants and needs no error path of its own.
//
// Nesting is bounded by kLooseDepth, checked before the parser builds anything. The bound
// is far below Parse's: a parsed value is copied, written and walked by code that recurses
// once a level, on server threads with 2 MiB stacks, where one copy of a value 10,000
// levels deep already takes about 1.5 MiB. No request of the model dialects or the pages
// nests more than a few dozen levels.
//
//   nlohmann::json body = base::json::ParseLoose(text);
//   if (!body.is_object()) return writeErr(w, 400, "unreadable request");
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace base::json {

inline constexpr int kLooseDepth = 1000;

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

}  // namespace base::json

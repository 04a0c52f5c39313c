// Text helpers that several packages need and the standard library lacks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// `s` without leading and trailing white space (space, tab, line feed, carriage return,
// vertical tab, form feed).
std::string_view TrimSpace(std::string_view s);

// The pieces of `s` between occurrences of `sep`; an empty `s` gives one empty piece.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep);

}  // namespace base

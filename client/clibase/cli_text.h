// Text columns of the command line. The table formats count characters (code points),
// not display columns and not bytes, so a Chinese model name pads like an English one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace client {

// The number of code points of UTF-8 text; a stray byte counts as one.
size_t runeCount(std::string_view s);

// `s` followed by spaces up to `width` code points ("%-22s").
std::string padRight(std::string_view s, size_t width);
// Spaces and then `s`, up to `width` code points ("%10s").
std::string padLeft(std::string_view s, size_t width);

// The first `n` code points of `s`.
std::string firstRunes(std::string_view s, size_t n);

// `s` escaped as one URL path segment, whatever it holds: "/", "?" and "#" are escaped, and
// so are the dots of "." and "..", so a typed word never leads to another route.
std::string pathSegment(std::string_view s);

}  // namespace client

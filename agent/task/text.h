// Texts measured in characters (Unicode code points) rather than bytes, as the model and
// the people reading notes see them. A byte that starts no valid UTF-8 sequence counts as
// one character of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace agent {

size_t runeCount(std::string_view s);
// The byte offset just after the first `n` characters (the whole length when shorter).
size_t runeOffset(std::string_view s, size_t n);
// The first `n` characters followed by "…" when `s` has more than `n`.
std::string cutRunes(std::string_view s, size_t n);

}  // namespace agent

namespace agent {
// `s` in double quotes with quotes, backslashes and control characters escaped, as a
// model-facing message quotes a name or a query.
std::string quoteText(std::string_view s);
}  // namespace agent

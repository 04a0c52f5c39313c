// Reads the core's standard output one line at a time: a line ends at a line feed, which
// goes with a carriage return right before it; lines have no length limit. Reading stops
// at the end of the input, at a read error and at a line that is not valid UTF-8.
//
//   desktop::ReadLines(fd, [](std::string_view line) { ... });
#pragma once

#include <functional>
#include <string_view>

namespace desktop {

void ReadLines(int fd, const std::function<void(std::string_view)>& onLine);

bool ValidUtf8(std::string_view s);

}  // namespace desktop

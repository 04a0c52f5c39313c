// Which of two release versions is newer, as release manifests and the lists they carry
// are compared: "v1.10.2" is newer than "1.9", and a version that is not a dotted row of
// numbers (an empty one included) is older than every numbered one.
#pragma once

#include <string_view>

namespace client {

// True when `a` is newer than `b`. One leading "v" is dropped; the rest is split at "."
// into decimal numbers compared from the left, a missing part counting as 0.
bool versionNewer(std::string_view a, std::string_view b);

}  // namespace client

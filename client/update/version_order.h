// Which of two release versions is newer, as release manifests and the lists they carry
// are compared: "v1.10.2" is newer than "1.9", and a version that is not a dotted row of
// integers (an empty one included) counts as the single number -1, older than every
// proper version.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace client {

// The numbers of a version: one leading lower-case "v" is dropped and the rest split at
// "."; each piece is a decimal integer with an optional sign. Any other piece makes the
// whole version {-1}.
std::vector<int64_t> vparts(std::string_view v);

// True when `a` is newer than `b`: the numbers compared from the left, a missing one
// counting as 0.
bool versionNewer(std::string_view a, std::string_view b);

}  // namespace client

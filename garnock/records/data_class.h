// Data classes, from the least to the most sensitive: the node refuses requests above the
// class it is cleared for, and the controller clears nodes by the same order.
#pragma once

#include <string_view>

namespace garnock {

// The rank of a data class in "public", "internal", "confidential", "secret"; -1 for
// any other text.
int DataClassRank(std::string_view dataClass);

}  // namespace garnock

// The two sets that placement, re-planning and the machines view pass around: the nodes
// looked at (node ID to its capability report, a copy made under the controller mutex)
// and the nodes that must not be chosen.
#pragma once

#include <map>
#include <set>
#include <string>

#include "garnock/records/records.h"

namespace garnock {

using nodeMap = std::map<std::string, Descriptor>;
using nodeIDSet = std::set<std::string>;

}  // namespace garnock

// The client's log files ("client.log", the node agents' logs): appended to, started
// afresh once they grow past 8 MiB with the previous one kept as "<name>.1".
#pragma once

#include <string>

#include "base/error.h"

namespace client {

inline constexpr long long kLogRollBytes = 8LL << 20;

// Opens `path` for appending (created with mode 0600); a file over 8 MiB is first renamed
// to `path` + ".1", replacing an older one. Returns the descriptor, which the caller closes.
base::Result<int> openLog(const std::string& path);

}  // namespace client

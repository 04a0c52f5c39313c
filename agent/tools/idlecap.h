// The idle allowance: a task that reached its token cap on a host with spare capacity may
// go on with a raised cap, up to the host's IdleCapTokens.
#pragma once

#include <cstdint>
#include <functional>

namespace agent {

// The cap to use from now on; `idle` may be empty (no allowance).
int64_t extendTokens(int64_t cap, int64_t used, int64_t idleCapTokens, const std::function<bool()>& idle);
// A host of `slots` is idle while at most half its slots run (with one slot: only the
// asking task). The hive host binds it to its own count under its lock.
bool isIdle(int slots, int running);

}  // namespace agent

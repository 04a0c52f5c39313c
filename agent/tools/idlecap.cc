/*
 * Works out a raised token cap for a task that has used up its own, and whether a host counts as
 * idle.
 */
#include "agent/tools/idlecap.h"

#include <algorithm>

namespace agent {

int64_t extendTokens(int64_t cap, int64_t used, int64_t idleCapTokens, const std::function<bool()>& idle) {
  if (cap <= 0 || used < cap || !idle || cap >= idleCapTokens) return cap;
  if (!idle()) return cap;
  // 400000 becomes 900000 and 2000000 becomes 3000000, before the limit applies.
  const int64_t raised = cap < 1000000 ? cap + 500000 : cap + cap / 2;
  return std::min(raised, idleCapTokens);
}

bool isIdle(int slots, int running) { return slots > 1 ? running <= slots / 2 : running < 2; }

}  // namespace agent

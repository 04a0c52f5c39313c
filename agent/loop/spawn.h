// The spawn tool's pieces that need no runner: the check of one call's arguments, the
// manifest a helper runs under, and the random IDs and keys of a new helper.
//
//   ChildTask c;
//   if (auto refusal = spawnArgs(call.function.arguments, batch, c); !refusal.empty()) ...
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "agent/task/child_task.h"
#include "agent/task/records.h"

namespace agent {

inline constexpr int kSpawnBatch = 4;     // helpers started together
inline constexpr int64_t kMaxHelpers = 8;  // helpers of one task in all

// Checks the arguments against the helpers already taken into the same batch and fills
// `out` (its name, task, cleaned files, delegations and max_tokens); the refusal for the
// model, or empty.
std::string spawnArgs(std::string_view arguments, const std::vector<ChildTask>& batch, ChildTask& out);

// The helper's manifest: the parent's, with the helper's task, no name, no spawn tool, no
// after-check, at most 30 steps and the helper's own token budget.
Manifest childManifest(const Manifest& parent, const ChildTask& child);

// 2n lower-case hexadecimal digits from the secure random source.
std::string randHex(size_t n);

}  // namespace agent

// The command line's word "agent": "tembra agent exec <ID>" is the executor's entry, which
// the core starts for each agent it runs (hive_agent.h).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "client/settings/store.h"

namespace client {

inline constexpr const char* kAgentExecUsage = "用法：tembra agent exec <编号>";

// The words after "agent"; returns the exit code. "exec" takes one ID and the flag
// "json": silent success with 0, a run error on `err` with 1, a usage error with 2.
int cliAgent(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace client

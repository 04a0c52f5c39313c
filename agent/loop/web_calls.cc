// The fetch and MCP handlers of the tool dispatch. Until the web tools are built, no
// manifest gets these tools, so a call that names one is an unknown tool.
#include <fmt/format.h>

#include "agent/loop/runner.h"
#include "base/strconv.h"

namespace agent {

base::Result<Runner::WebCall> Runner::fetchCall(const base::Context&, state&, const ToolCall& call) {
  return WebCall{.output = fmt::format("unknown tool {}", base::Quote(call.function.name)), .exitCode = -1};
}

base::Result<Runner::WebCall> Runner::mcpCall(const base::Context&, state&, const ToolCall& call) {
  return WebCall{.output = fmt::format("unknown tool {}", base::Quote(call.function.name)), .exitCode = -1};
}

base::Result<void> Runner::loadMCPTools(const base::Context&, const agent::Manifest&) { return {}; }

}  // namespace agent

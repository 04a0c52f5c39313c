#include "agent/loop/runner.h"

#include "agent/tools/fetch.h"
#include "agent/tools/idlecap.h"
#include "agent/tools/tools.h"

namespace agent {

std::vector<std::string> Runner::tools(const agent::Manifest* manifest) const {
  return agent::tools(manifest, {.media = Media != nullptr,
                                 .canSleep = CanSleep,
                                 .spawner = Spawner != nullptr,
                                 .fetch = Fetcher ? fetchToolFor(manifest) : std::string_view{},
                                 .mcp = MCP != nullptr,
                                 .mcpDefs = &mcpDefs});
}

base::Result<void> Runner::maybePage(const base::Context& ctx, state& st) {
  return agent::maybePage(ctx, {.PageBytes = PageBytes, .model = Model.get(), .journal = Journal, .hook = Hook}, st);
}

Verdict Runner::checkKillSwitch(const base::Context& ctx, const state& st) const {
  return agent::checkKillSwitch(Breaker, ctx, st);
}
Verdict Runner::checkBreakerBeforeTool(const state& st, const ToolCall& call) const {
  return agent::checkBreakerBeforeTool(Breaker, st, call);
}
Verdict Runner::checkBreakerAfterTool(const state& st) const { return agent::checkBreakerAfterTool(Breaker, st); }
Verdict Runner::checkBreakerAfterModel(const Usage& usage) const {
  return agent::checkBreakerAfterModel(Breaker, usage);
}
int64_t Runner::extendTokens(int64_t cap, int64_t used) const {
  return agent::extendTokens(cap, used, IdleCapTokens, Idle);
}

}  // namespace agent

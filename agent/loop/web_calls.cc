// The fetch and MCP handlers of the tool dispatch: the runner's services and journal
// handed to the web tools, and their outcome in the form the dispatch records.
#include <fmt/format.h>

#include "agent/loop/runner.h"
#include "agent/tools/fetch.h"
#include "agent/tools/mcp.h"
#include "base/strconv.h"

namespace agent {

base::Result<Runner::WebCall> Runner::fetchCall(const base::Context& ctx, state& st, const ToolCall& call) {
  if (!Fetcher) return WebCall{.output = fmt::format("unknown tool {}", base::Quote(call.function.name)), .exitCode = -1};
  auto out = agent::fetchCall(ctx, {.fetcher = Fetcher.get(), .journal = Journal, .hook = Hook}, st, call);
  if (!out) return out.error();
  return WebCall{.output = std::move(out->result.output),
                 .exitCode = out->result.exit_code,
                 .timedOut = out->result.timed_out,
                 .fetched = out->fetched,
                 .wrote = out->wrote};
}

base::Result<Runner::WebCall> Runner::mcpCall(const base::Context& ctx, state& st, const ToolCall& call) {
  auto it = mcpTools.find(call.function.name);
  if (!MCP || it == mcpTools.end()) {
    return WebCall{.output = fmt::format("unknown tool {}", base::Quote(call.function.name)), .exitCode = -1};
  }
  auto out = agent::mcpCall(ctx, {.mcp = MCP.get(), .journal = Journal, .hook = Hook}, st, it->second, call);
  if (!out) return out.error();
  return WebCall{.output = std::move(out->result.output),
                 .exitCode = out->result.exit_code,
                 .timedOut = out->result.timed_out,
                 .called = out->called};
}

base::Result<void> Runner::loadMCPTools(const base::Context& ctx, const agent::Manifest& manifest) {
  mcpTools.clear();
  mcpDefs.clear();
  if (MCP && manifest.names("mcp")) loadMCP(ctx, MCP.get(), manifest, mcpTools, mcpDefs);
  return {};
}

}  // namespace agent

// The fetch and MCP handlers of the tool dispatch: the runner's services and journal
// handed to the web tools (their intents recorded and applied as any other), and their
// outcome in the form the dispatch records.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/loop/runner.h"
#include "agent/task/journal_records.h"
#include "agent/tools/fetch.h"
#include "agent/tools/mcp.h"
#include "base/strconv.h"

namespace agent {

// The intent callback keeps references to `ctx` and `st`, so the returned value must not outlive
// either. Both callers below build it as a temporary argument of a single tool call, which keeps
// it inside their lifetimes.
WebCallEnv Runner::webEnv(const base::Context& ctx, state& st) {
  return {.fetcher = Fetcher.get(),
          .mcp = MCP.get(),
          .journal = Journal,
          .hook = Hook,
          .intent = [this, &ctx, &st](std::string_view callID, std::string_view command,
                                      std::string_view tool) -> base::Result<void> {
            intentBody body{std::string(callID), std::string(command), std::string(tool)};
            // The intent is recorded before the hook runs, and a failed record returns at once, so
            // the hook never sees an intent that `record` refused.
            if (auto ok = record(ctx, st, "intent", body.toJSON()); !ok) return ok.error();
            return hook("intent");
          }};
}

base::Result<Runner::WebCall> Runner::fetchCall(const base::Context& ctx, state& st, const ToolCall& call) {
  // A missing fetcher is an outcome with exit code -1, not an error result, so the dispatch gets
  // text it can record like other output.
  if (!Fetcher) return WebCall{.output = fmt::format("unknown tool {}", base::Quote(call.function.name)), .exitCode = -1};
  auto out = agent::fetchCall(ctx, webEnv(ctx, st), st, call);
  if (!out) return out.error();
  return WebCall{.output = std::move(out->result.Output),
                 .exitCode = out->result.ExitCode,
                 .timedOut = out->result.TimedOut,
                 .fetched = out->fetched,
                 .wrote = out->wrote};
}

base::Result<Runner::WebCall> Runner::mcpCall(const base::Context& ctx, state& st, const ToolCall& call) {
  auto it = mcpTools.find(call.function.name);
  // Both conditions matter: the name must have been loaded by `loadMCPTools`, and the service must
  // exist to run it.
  if (!MCP || it == mcpTools.end()) {
    return WebCall{.output = fmt::format("unknown tool {}", base::Quote(call.function.name)), .exitCode = -1};
  }
  auto out = agent::mcpCall(ctx, webEnv(ctx, st), st, it->second, call);
  if (!out) return out.error();
  return WebCall{.output = std::move(out->result.Output),
                 .exitCode = out->result.ExitCode,
                 .timedOut = out->result.TimedOut,
                 .called = out->called};
}

base::Result<void> Runner::loadMCPTools(const base::Context& ctx, const agent::Manifest& manifest) {
  // Cleared before the check, so a manifest that doesn't name "mcp" leaves no tools from an
  // earlier load.
  mcpTools.clear();
  mcpDefs.clear();
  if (MCP && manifest.names("mcp")) loadMCP(ctx, MCP.get(), manifest, mcpTools, mcpDefs);
  return {};
}

}  // namespace agent

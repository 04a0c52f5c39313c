// The agent loop of one task. The runner is built by its caller (the hive host or the
// client's executor) with the services the task may use; what a service switches on is
// decided by the tool list and the guards it hands its fields to.
//
//   agent::Runner r;
//   r.Journal = &journal;
//   r.Model = std::make_shared<agent::ChatModel>(...);
//   auto defs = r.tools(st.manifestPtr());
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/store/journal.h"
#include "agent/task/model.h"
#include "agent/task/records.h"
#include "agent/task/services.h"
#include "agent/task/state.h"
#include "agent/tools/breaker.h"
#include "agent/tools/context_page.h"
#include "agent/tools/mcp.h"
#include "base/context.h"
#include "base/time.h"

namespace agent {

class Runner {
 public:
  agent::Journal* Journal = nullptr;
  std::shared_ptr<agent::Model> Model;
  agent::Manifest Manifest;  // used only while the journal has no "start" entry
  std::string Holder;
  std::shared_ptr<agent::Media> Media;  // absent: no media tools
  base::Duration CapRunTime;
  StepHook Hook;
  int64_t CompactEvery = 0;
  int64_t CapSteps = 0;   // 0: 100; negative: no cap
  int64_t CapTokens = 0;  // 0: 3,000,000; negative: no cap
  int64_t IdleCapTokens = 0;
  std::function<bool()> Idle;
  base::Duration CapToolTimeout;
  bool CanSleep = false;
  std::shared_ptr<agent::Spawner> Spawner;  // absent: no spawn tool
  int64_t PageBytes = 0;                    // 0: 80,000; negative: paging off
  std::shared_ptr<agent::Fetcher> Fetcher;  // absent: no fetch tool
  std::shared_ptr<MCPClient> MCP;           // absent: MCP servers are not loaded
  const BreakerConfig* Breaker = nullptr;   // absent: no breakers, no kill switch

  // The tool list for the next model call (without history, which the loop adds).
  std::vector<std::string> tools(const agent::Manifest* manifest) const;
  base::Result<void> maybePage(const base::Context& ctx, state& st);
  Verdict checkKillSwitch(const base::Context& ctx, const state& st) const;
  Verdict checkBreakerBeforeTool(const state& st, const ToolCall& call) const;
  Verdict checkBreakerAfterTool(const state& st) const;
  Verdict checkBreakerAfterModel(const Usage& usage) const;
  int64_t extendTokens(int64_t cap, int64_t used) const;

  // What a fetch or MCP call gives the dispatch to record. An error is returned only when
  // the intent record cannot be written or the hook refuses it; a refusal is an output.
  struct WebCall {
    std::string output;
    int exitCode = 0;
    bool timedOut = false;
    bool fetched = false;  // fetch: a page was read
    bool wrote = false;    // fetch: a writing request was sent
    bool called = false;   // MCP: the server was, or may have been, reached
  };
  base::Result<WebCall> fetchCall(const base::Context& ctx, state& st, const ToolCall& call);
  base::Result<WebCall> mcpCall(const base::Context& ctx, state& st, const ToolCall& call);
  // Fills mcpTools and mcpDefs from the manifest's MCP servers at the start of a run.
  base::Result<void> loadMCPTools(const base::Context& ctx, const agent::Manifest& manifest);

 private:
  // Filled by loading the manifest's MCP servers.
  std::map<std::string, mcpTool> mcpTools;
  std::vector<std::string> mcpDefs;
};

}  // namespace agent

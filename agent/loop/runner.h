// The agent loop of one task. The runner is built by its caller (the hive host or the
// client's executor) with the services the task may use; Run carries the task forward
// step by step, writing every step ahead to the task's journal, and returns why it
// stopped. The next Run, here or on another machine, replays the journal and goes on
// exactly where the last one stopped, after a crash included.
//
//   agent::Runner r;
//   r.Journal = &journal;
//   r.Disk = disk;                                  // the task's workspace snapshots
//   r.Cell = std::make_shared<agent::ProcessCell>(workspace);
//   r.Model = std::make_shared<agent::ChatModel>(...);
//   r.Manifest = manifest;                          // read only before the first "start"
//   auto res = r.Run(ctx);                          // res->Status: "done", "blocked", ...
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/cell/cell.h"
#include "agent/cell/disk.h"
#include "agent/loop/result.h"
#include "agent/loop/sleep_args.h"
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

inline constexpr std::string_view kSkipText =
    "this command was cut off by a crash and a person chose not to run it again; it may or may not have taken effect";

// What an in-process tool gives back: its result and, for notify, the notice to record.
struct NoticeCall {
  std::string notice;  // empty: nothing to record
  ExecResult result;
};
// The notify tool: at most 500 characters a notice, 50 notices a task.
NoticeCall notifyCall(const state& st, const ToolCall& call);

class Runner {
 public:
  agent::Journal* Journal = nullptr;
  std::shared_ptr<agent::Disk> Disk;    // the workspace's snapshots
  std::shared_ptr<agent::Cell> Cell;    // where shell commands run
  std::shared_ptr<agent::Model> Model;
  agent::Manifest Manifest;  // used only while the journal has no "start" entry
  std::string Holder;        // written in every "claim"
  std::shared_ptr<agent::Media> Media;  // absent: no media tools
  std::shared_ptr<CellProxy> Proxy;     // the opencode engine's model proxy
  std::string ProxyDir;
  base::Duration CapRunTime;
  std::vector<GrantUse> Grants;  // library grants this run uses; each new one is journalled once
  StepHook Hook;                 // optional; an error from it ends the run at that point
  int64_t CompactEvery = 0;      // 0: 200; negative: never
  int64_t CapSteps = 0;   // 0: 100; negative: no cap
  int64_t CapTokens = 0;  // 0: 3,000,000; negative: no cap
  int64_t IdleCapTokens = 0;
  std::function<bool()> Idle;
  base::Duration CapToolTimeout;  // 0: 1,800 s; negative: no cap
  bool CanSleep = false;
  std::string Woken;        // the wake key handed back with the task; empty on a first run
  base::Time KeyUntil;      // end of the model key's validity; zero: unknown
  std::function<base::Time()> Now;  // absent: the system clock
  std::vector<WakeMessage> Events;  // delivered at wake-up
  std::shared_ptr<agent::Spawner> Spawner;  // absent: no spawn tool
  int64_t PageBytes = 0;                    // 0: 80,000; negative: paging off
  std::shared_ptr<agent::Fetcher> Fetcher;  // absent: no fetch tool
  std::shared_ptr<MCPClient> MCP;           // absent: MCP servers are not loaded
  std::shared_ptr<Embedder> Embed;          // the search tool's embedder
  const BreakerConfig* Breaker = nullptr;   // absent: no breakers, no kill switch
  std::function<bool()> Preempted;          // optional; true after a tool call ends the run as "yielded"

  base::Result<agent::Result> Run(const base::Context& ctx);
  // The state of the run in progress, for a step observer that reports progress; null
  // outside Run.
  const state* current() const { return live_; }

  // The tool list for the next model call (without history, which the loop adds).
  std::vector<std::string> tools(const agent::Manifest* manifest) const;
  base::Result<void> maybePage(const base::Context& ctx, state& st);
  Verdict checkKillSwitch(const base::Context& ctx, const state& st) const;
  Verdict checkBreakerBeforeTool(const state& st, const ToolCall& call) const;
  Verdict checkBreakerAfterTool(const state& st) const;
  Verdict checkBreakerAfterModel(const Usage& usage) const;
  int64_t extendTokens(int64_t cap, int64_t used) const;

  // The step cycle, and the way out of it with a "done" entry.
  base::Result<agent::Result> loop(const base::Context& ctx, state& st);
  base::Result<agent::Result> finish(const base::Context& ctx, state& st, std::string_view reason,
                                     std::string_view text);
  base::Result<agent::Result> block(const base::Context& ctx, state& st, std::string_view callID,
                                    std::string_view reason);
  base::Result<void> maybeCompact(const base::Context& ctx, const state& st);
  // Carries out one tool call and records it.
  base::Result<void> runTool(const base::Context& ctx, state& st, const ToolCall& call);
  // Whether the call must wait for a person because the task has read untrusted data.
  std::pair<bool, std::string> taintBlocks(const state& st, const ToolCall& call) const;
  // Writes an entry and applies it to the state exactly as replay would.
  base::Result<void> record(const base::Context& ctx, state& st, std::string_view kind,
                            const nlohmann::ordered_json& body);
  base::Result<void> hook(std::string_view point) const;
  base::Time now() const;

  // Sleeping and waking.
  bool canSleep(const agent::Manifest* manifest) const;
  SleepRequest sleepArgs(std::string_view arguments) const;
  struct SleepStart {
    bool started = false;
    base::Duration duration{};
  };
  base::Result<SleepStart> startSleep(const base::Context& ctx, state& st);
  base::Duration sleepLeft(const state& st) const;
  base::Result<void> wake(const base::Context& ctx, state& st);

  // Helper tasks.
  bool canSpawn(const agent::Manifest* manifest) const;
  int spawnBatch(const state& st) const;
  base::Result<agent::Result> startSpawns(const base::Context& ctx, state& st, int count);
  base::Result<std::optional<agent::Result>> endSpawns(const base::Context& ctx, state& st);
  std::string spawnRefusal(const state& st, const ToolCall& call) const;
  base::Result<agent::Result> startChildren(const base::Context& ctx, state& st);
  agent::Result waiting(const state& st) const;
  // The spawn call's result for a helper's outcome (none: it did not end); its files are
  // written under helpers/<name>/ in the working directory.
  ExecResult helperResult(const std::optional<TaskResult>& result, const ChildTask& child);
  // The files of the working directory a helper gets, by their paths from it.
  base::Result<std::vector<TaskFile>> childFiles(const std::vector<std::string>& paths) const;

  // Pictures and speech.
  struct MediaRequest {
    std::optional<ExecResult> refusal;
    std::string request;  // the command of the intent when not refused
  };
  MediaRequest mediaCall(const state& st, const ToolCall& call) const;
  ExecResult runMedia(const base::Context& ctx, std::string_view tool, const std::string& request);
  int mediaBatch(const state& st) const;
  base::Result<void> runMediaBatch(const base::Context& ctx, state& st, int count);

  // The opencode engine.
  base::Result<ExecResult> runOpenCode(const base::Context& ctx, state& st, const std::string& command);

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
  // The web tools' services, with intents recorded through this runner.
  WebCallEnv webEnv(const base::Context& ctx, state& st);
  // Fills mcpTools and mcpDefs from the manifest's MCP servers at the start of a run.
  base::Result<void> loadMCPTools(const base::Context& ctx, const agent::Manifest& manifest);

 private:
  // Filled by loading the manifest's MCP servers.
  std::map<std::string, mcpTool> mcpTools;
  std::vector<std::string> mcpDefs;
  // The search tool's embeddings, by passage.
  std::unordered_map<std::string, std::vector<float>> vecCache;
  const state* live_ = nullptr;
};

// The command that runs the opencode engine for the task, and the answer made of its
// result; the model seconds its result reports.
std::string openCodeCommand(const Manifest& manifest);
Reply openCodeFinal(std::string_view text);
int64_t openCodeSeconds(std::string_view text);

}  // namespace agent

// The opencode engine: a task handed whole, in one tool call, to the coding agent opencode
// inside the task's gVisor cell, which reaches the model only through the in-sandbox model
// proxy (cell_proxy.h) via a relay from 127.0.0.1:4000 to "/run/tembra-agent/model.sock".
// Here: the command that sets opencode up and starts it, the run's budgets, the summary
// that is the tool's result and what the loop reads back from it, and the owner's
// after-check, which runs in the same cell once the engine and its proxy have stopped.
//
//   std::string cmd = agent::openCodeCommand(manifest);
//   ... serve the proxy, run cmd in the cell, stop the proxy, run the after-check ...
//   ExecResult r = agent::openCodeSummary(res, used.calls, used.tokens, used.busy);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/cell/cell.h"
#include "agent/task/child_task.h"
#include "agent/task/model.h"
#include "agent/task/records.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace agent {

inline constexpr std::string_view kNoProxy = "this host cannot run the opencode engine (no model proxy)";

// x in single quotes for the POSIX shell.
std::string Q(std::string_view x);
// opencode's configuration for the task, compact JSON.
std::string openCodeConfig(const Manifest& m);
std::string openCodeCommand(const Manifest& m);

struct openCodeBudget {
  int64_t calls = 0;
  int64_t tokens = 0;
  base::Duration timeout{};
};
// The manifest's limits under the runner's caps (0: the built-in cap, negative: none).
openCodeBudget openCodeBudgets(const Manifest& m, int64_t capSteps, int64_t capTokens, base::Duration capRunTime);

// The answer in opencode's JSON event lines: the last non-blank text part.
std::string openCodeAnswer(std::string_view output);
// The tool's result: the answer and a closing line with what the run used.
ExecResult openCodeSummary(const ExecResult& res, int64_t calls, int64_t tokens, base::Duration busy);
// The loop's final answer from the content of the engine's tool message.
Reply openCodeFinal(std::string_view text);
// The model seconds a tool message's closing line states; 0 without one.
int64_t openCodeSeconds(std::string_view text);

// The task owner's check of the engine's work, run in the cell after it.
struct AfterCheck {
  std::vector<TaskFile> Files;  // "files", written into the working folder first
  std::string Command;          // "command"
  int64_t TimeoutSec = 0;       // "timeout_sec"; 0: 300 s

  base::Result<void> Check() const;
  // The shell command: the files, then the owner's command with everything it prints in
  // "output/harness-check.txt", which ends with "rc=" and its exit code.
  std::string command() const;
  void ReadJSON(const base::json::Reader& r);
};

// The manifest's after-check; absent when it has none.
base::Result<std::optional<AfterCheck>> afterCheckOf(const Manifest& m);

// Runs the manifest's after-check, when it has one, in `cell`; the engine's own result
// comes back unchanged either way, the check's outcome being in its file.
base::Result<ExecResult> runAfterCheck(const base::Context& ctx, Cell& cell, const Manifest& m, ExecResult engine);

}  // namespace agent

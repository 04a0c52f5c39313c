// The tool dispatch: one call of the model's answer carried out and recorded. Every call
// ends in a "tool" entry, refusals and unknown tools included, so the model always gets an
// answer for each call it made; an action that leaves the process is announced by an
// "intent" entry first, so a crash in between is seen on resume.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/loop/runner.h"
#include "agent/tools/context_recall.h"
#include "agent/tools/memory.h"
#include "base/strconv.h"

namespace agent {

namespace {

struct shellArgs {
  std::string command;
  void ReadJSON(const base::json::Reader& r) { r.get("command", command); }
};

std::string unknownTool(const ToolCall& call) {
  return fmt::format("unknown tool {}", base::Quote(call.function.name));
}

// The manifest's time-out (300 s when not above 0), lowered to the caller's cap unless
// that is negative (1,800 s when 0).
base::Duration shellTimeout(const Manifest& m, base::Duration cap) {
  base::Duration t = m.tool_timeout_sec > 0 ? base::kSecond * m.tool_timeout_sec : base::kSecond * 300;
  if (cap >= base::Duration{}) t = std::min(t, cap == base::Duration{} ? base::kSecond * 1800 : cap);
  return t;
}

}  // namespace

base::Result<void> Runner::runTool(const base::Context& ctx, state& st, const ToolCall& call) {
  const agent::Manifest* m = st.manifestPtr();
  const std::string& name = call.function.name;
  toolBody tb{.call_id = call.id};
  ExecResult res{.ExitCode = -1};
  std::optional<std::string> command;  // set: an action that leaves the process
  std::string tool;

  if (!st.skipCall.empty() && call.id == st.skipCall) {
    res.Output = std::string(kSkipText);
  } else if (name == "image" || name == "speech") {
    MediaRequest mr = mediaCall(st, call);
    if (mr.refusal) {
      res = *mr.refusal;
    } else {
      command = mr.request, tool = name, res.ExitCode = 0;
    }
  } else if (name == "sleep" && canSleep(m)) {
    res.Output = sleepArgs(call.function.arguments).refusal;
  } else if (name == "spawn" && canSpawn(m)) {
    res.Output = spawnRefusal(st, call);
  } else if (name == "opencode" && names(m, "opencode")) {
    command = openCodeCommand(*m), tool = "opencode", res.ExitCode = 0;
  } else if (name == "notify" && names(m, "notify")) {
    NoticeCall n = notifyCall(st, call);
    tb.notice = std::move(n.notice);
    res = std::move(n.result);
  } else if (name == "remember" && names(m, "memory")) {
    Remembered r = rememberCall(st, call);
    tb.remember = std::move(r.note);
    res = std::move(r.result);
  } else if (name == "recall" && names(m, "memory")) {
    res = recallCall(st, call);
  } else if (name == "search" && names(m, "search")) {
    res = searchCall(ctx, Disk->dir(), call);
  } else if (name == "history" && st.pages > 0) {
    res = historyCall(st, call);
  } else if (name == "fetch" && names(m, "fetch") && Fetcher) {
    auto w = fetchCall(ctx, st, call);
    if (!w) return w.error();
    res = {w->output, w->exitCode, w->timedOut};
    tb.fetched = w->fetched;
    tb.fetch_wrote = w->wrote;
  } else if (mcpTools.count(name) && names(m, "mcp")) {
    auto w = mcpCall(ctx, st, call);
    if (!w) return w.error();
    res = {w->output, w->exitCode, w->timedOut};
    tb.mcp_call = w->called;
  } else if (name == "shell") {
    shellArgs a;
    if (!base::json::Decode(call.function.arguments, a) || a.command.empty()) {
      res.Output = "the arguments must be JSON with a command";
    } else {
      command = std::move(a.command);
    }
  } else {
    res.Output = unknownTool(call);
  }

  if (command) {
    auto ok = record(ctx, st, "intent", intentBody{call.id, *command, tool}.toJSON());
    if (!ok) return ok.error();
    if (ok = hook("intent"); !ok) return ok.error();
    if (tool == "opencode") {
      auto r = runOpenCode(ctx, st, *command);
      if (!r) return r.error();
      res = std::move(*r);
    } else if (tool == "image" || tool == "speech") {
      res = runMedia(ctx, tool, *command);
    } else {
      if (!Cell) return base::Error("the cell: this runner has no cell");
      auto r = Cell->Exec(ctx, {.Command = *command, .Timeout = shellTimeout(*m, CapToolTimeout)});
      if (!r) return r.error().wrap("the cell");
      res = std::move(*r);
    }
    if (ok = hook("executed"); !ok) return ok.error();
  }

  auto snap = Disk->Snapshot(ctx);
  if (!snap) return snap.error().wrap("snapshot");
  tb.result = std::move(res);
  tb.snapshot = std::move(*snap);
  if (tb.fetched && !tb.fetch_wrote) tb.taint |= kTaintWeb;
  if (tb.mcp_call) tb.taint |= kTaintMCP;
  tb.call_sig = callSignature(call);
  if (auto ok = record(ctx, st, "tool", tb.toJSON()); !ok) return ok.error();
  return hook("tool-recorded");
}

}  // namespace agent

// Circuit breakers that end a run looping on one call, failing call after call or spending
// too much in one step; the host's kill switch; and the call signature the journal keeps so
// that the repeat count survives a resume. All are off without a BreakerConfig.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/task/records.h"
#include "agent/task/state.h"
#include "base/context.h"

namespace agent {

struct BreakerConfig {
  int MaxRepeatCalls = 0;  // 0: 4; negative: off
  int MaxErrorStreak = 0;  // 0: 6; negative: off
  int64_t MaxTokenBurst = 0;  // 0 or less: off
  // (stop, reason); must be safe to call from several tasks' loops at once.
  std::function<std::pair<bool, std::string>(const base::Context&, const Manifest&)> KillSwitch{};
};

struct Verdict {
  bool stop = false;    // stop (kill switch) or tripped (breaker)
  std::string message{};  // the reason or the breaker's text
};

// 32 lower-case hex characters: SHA-256 of the name, a zero byte and the arguments as sent.
std::string callSignature(const ToolCall& call);

Verdict checkKillSwitch(const BreakerConfig* cfg, const base::Context& ctx, const state& st);
Verdict checkBreakerBeforeTool(const BreakerConfig* cfg, const state& st, const ToolCall& call);
Verdict checkBreakerAfterTool(const BreakerConfig* cfg, const state& st);
Verdict checkBreakerAfterModel(const BreakerConfig* cfg, const Usage& usage);

// The state's upkeep after one recorded tool result, live or replayed: the repeat count of
// its signature (none given: left alone) and the streak of failed calls.
void noteToolResult(state& st, std::string_view callSig, int exitCode);

}  // namespace agent

/*
 * Decides when a run has to stop: the checks return a Verdict and leave the state as it is, while
 * noteToolResult moves the counters they read. For a tool call the order is
 * checkBreakerBeforeTool, the run itself, noteToolResult, then checkBreakerAfterTool. The first
 * check already counts the coming call, so recording it earlier would count it twice.
 */
#include "agent/tools/breaker.h"

#include <fmt/format.h>

#include "agent/task/text.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"

namespace agent {

std::string callSignature(const ToolCall& call) {
  std::string data = call.function.name;
  data += '\0';
  data += call.function.arguments;
  // Keeps the first 16 of the 32 hash bytes, two hex digits each.
  return base::HexEncode(base::crypto::SHA256(data).substr(0, 16));
}

Verdict checkKillSwitch(const BreakerConfig* cfg, const base::Context& ctx, const state& st) {
  if (!cfg || !cfg->KillSwitch || !st.manifest) return {};
  auto [stop, reason] = cfg->KillSwitch(ctx, *st.manifest);
  return {stop, stop ? reason : std::string()};
}

Verdict checkBreakerBeforeTool(const BreakerConfig* cfg, const state& st, const ToolCall& call) {
  if (!cfg || cfg->MaxRepeatCalls < 0) return {};
  const int64_t limit = cfg->MaxRepeatCalls == 0 ? 4 : cfg->MaxRepeatCalls;
  // With a limit of 4, three recorded repeats plus this call make 4 and trip it before it runs; a
  // different signature starts at 1.
  const int64_t count = callSignature(call) == st.lastCallSig ? st.repeatCount + 1 : 1;
  if (count < limit) return {};
  return {true, fmt::format("circuit breaker: tool {} called {} times in a row with identical arguments",
                            quoteText(call.function.name), count)};
}

Verdict checkBreakerAfterTool(const BreakerConfig* cfg, const state& st) {
  if (!cfg || cfg->MaxErrorStreak < 0) return {};
  const int64_t limit = cfg->MaxErrorStreak == 0 ? 6 : cfg->MaxErrorStreak;
  if (st.errorStreak < limit) return {};
  return {true, fmt::format("circuit breaker: {} consecutive tool calls failed", st.errorStreak)};
}

Verdict checkBreakerAfterModel(const BreakerConfig* cfg, const Usage& usage) {
  // Using exactly the limit passes; only more trips.
  if (!cfg || cfg->MaxTokenBurst <= 0 || usage.total_tokens <= cfg->MaxTokenBurst) return {};
  return {true, fmt::format("circuit breaker: single model step used {} tokens (limit {})", usage.total_tokens,
                            cfg->MaxTokenBurst)};
}

void noteToolResult(state& st, std::string_view callSig, int exitCode) {
  if (!callSig.empty()) {
    if (callSig == st.lastCallSig) {
      ++st.repeatCount;
    } else {
      st.lastCallSig = std::string(callSig);
      st.repeatCount = 1;
    }
  }
  // Any non-zero code counts as a failure, -1 included, and one success clears the streak.
  st.errorStreak = exitCode != 0 ? st.errorStreak + 1 : 0;
}

}  // namespace agent

// The breakers and the state upkeep they read, the kill switch, the activity reader and
// the idle allowance.
#include "agent/tools/breaker.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/tools/activity.h"
#include "agent/tools/idlecap.h"

namespace agent {
namespace {

// The ID varies independently of the arguments, so that tests can show that it plays no part in
// the signature.
ToolCall shell(std::string args, std::string id = "c1") { return {.id = std::move(id), .function = {"shell", std::move(args)}}; }

// Runs `calls` as the loop does: ask before, record after; the index of the first call
// that tripped, or -1.
int firstTrip(const BreakerConfig* cfg, const std::vector<ToolCall>& calls) {
  state st;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (checkBreakerBeforeTool(cfg, st, calls[i]).stop) return int(i);
    // Exit code 0 keeps the error streak out of it. The call that trips returns above and is not
    // recorded.
    noteToolResult(st, callSignature(calls[i]), 0);
  }
  return -1;
}

TEST(Breaker, RepeatedCalls) {
  const ToolCall a = shell(R"({"command":"ls"})");
  const ToolCall b = shell(R"({"command":"pwd"})");
  BreakerConfig one{.MaxRepeatCalls = 1}, four{.MaxRepeatCalls = 4}, dflt{}, off{.MaxRepeatCalls = -1};
  EXPECT_EQ(firstTrip(&one, {a}), 0);
  EXPECT_EQ(firstTrip(&four, {a, a, a, a, a}), 3);
  EXPECT_EQ(firstTrip(&dflt, {a, a, a, a}), 3);
  // The b call starts a count of 1 for its own signature, so the last three a calls count 1, 2 and
  // 3 and stay under 4.
  EXPECT_EQ(firstTrip(&four, {a, a, a, b, a, a, a}), -1) << "another call restarts the count";
  EXPECT_EQ(firstTrip(&off, std::vector<ToolCall>(50, a)), -1);
  EXPECT_EQ(firstTrip(nullptr, std::vector<ToolCall>(50, a)), -1);

  state st;
  for (int i = 0; i < 3; ++i) noteToolResult(st, callSignature(a), 0);
  EXPECT_EQ(checkBreakerBeforeTool(&four, st, shell(R"({"command":"ls"})", "other-id")).message,
            "circuit breaker: tool \"shell\" called 4 times in a row with identical arguments");
}

TEST(Breaker, Signatures) {
  const std::string sig = callSignature(shell(R"({"command":"ls"})"));
  EXPECT_EQ(sig.size(), 32u);
  EXPECT_EQ(sig.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(callSignature(shell(R"({"command":"ls"})", "another")), sig);
  // One more space in the arguments changes the signature, as the text is hashed without parsing
  // the JSON.
  EXPECT_NE(callSignature(shell(R"({"command": "ls"})")), sig);
  // The zero byte keeps name and arguments apart.
  EXPECT_NE(callSignature({.function = {"ab", "c"}}), callSignature({.function = {"a", "bc"}}));
  EXPECT_EQ(callSignature(shell("{}")), "11b679cb36c490f8f1f87c3b43ace5ea");  // sha256sum of "shell\0{}"
}

TEST(Breaker, ErrorStreakAndTokenBurst) {
  BreakerConfig cfg{.MaxErrorStreak = 6};
  state st;
  for (int i = 0; i < 5; ++i) noteToolResult(st, "", 1);
  EXPECT_FALSE(checkBreakerAfterTool(&cfg, st).stop);
  noteToolResult(st, "", 0);
  EXPECT_EQ(st.errorStreak, 0);
  // These fail with -1 rather than 1, so negative codes must add to the streak too.
  for (int i = 0; i < 6; ++i) noteToolResult(st, "", -1);
  EXPECT_EQ(checkBreakerAfterTool(&cfg, st).message, "circuit breaker: 6 consecutive tool calls failed");
  const BreakerConfig dflt{}, off{.MaxErrorStreak = -1};
  EXPECT_TRUE(checkBreakerAfterTool(&dflt, st).stop) << "6 by default";
  EXPECT_FALSE(checkBreakerAfterTool(&off, st).stop);
  EXPECT_FALSE(checkBreakerAfterTool(nullptr, st).stop);
  // A result without a signature leaves the repeat count alone.
  st.lastCallSig = "s";
  st.repeatCount = 2;
  noteToolResult(st, "", 0);
  EXPECT_EQ(st.repeatCount, 2);

  BreakerConfig burst{.MaxTokenBurst = 20000};
  EXPECT_FALSE(checkBreakerAfterModel(&burst, {.total_tokens = 20000}).stop);
  EXPECT_EQ(checkBreakerAfterModel(&burst, {.total_tokens = 20001}).message,
            "circuit breaker: single model step used 20001 tokens (limit 20000)");
  // dflt leaves MaxTokenBurst at 0, which turns this check off however large the step.
  EXPECT_FALSE(checkBreakerAfterModel(&dflt, {.total_tokens = 1 << 30}).stop);
}

TEST(Breaker, KillSwitch) {
  state st;
  int asked = 0;
  // The counter tells a callback that said no from one that was not called.
  BreakerConfig cfg{.KillSwitch = [&](const base::Context&, const Manifest& m) {
    ++asked;
    return std::pair<bool, std::string>{m.name == "bad", "stopped by the host"};
  }};
  EXPECT_FALSE(checkKillSwitch(&cfg, base::Background(), st).stop) << "no manifest: not asked";
  EXPECT_EQ(asked, 0);
  st.manifest = Manifest{.name = "bad"};
  auto v = checkKillSwitch(&cfg, base::Background(), st);
  EXPECT_TRUE(v.stop);
  EXPECT_EQ(v.message, "stopped by the host");
  st.manifest->name = "good";
  EXPECT_FALSE(checkKillSwitch(&cfg, base::Background(), st).stop);
  EXPECT_FALSE(checkKillSwitch(nullptr, base::Background(), st).stop);
}

// Puts the body in the encoded form that LastActivity decodes; the other Entry fields keep their
// defaults.
Entry entry(std::string kind, const nlohmann::ordered_json& body) {
  Entry e;
  e.Kind = std::move(kind);
  e.Body = base::json::Raw::Encode(body);
  return e;
}

TEST(Activity, LatestModelTextAndToolResult) {
  // Without a tool entry found stays false, which tells this apart from a tool that ended with 0
  // and printed nothing.
  auto none = LastActivity({entry("model", {{"message", {{"role", "assistant"}, {"content", " hi "}}}})});
  EXPECT_EQ(none.model, "hi");
  EXPECT_EQ(none.output, "");
  EXPECT_EQ(none.exitCode, 0);
  EXPECT_FALSE(none.found);

  const std::string longOut(201, 'o');
  // Each é takes two bytes, so the first model text has 210 characters in 360 bytes. The cut at
  // 200 keeps all 150 é and 50 x; cutting at 200 bytes would keep only 100 é.
  std::string accents;
  for (int i = 0; i < 150; ++i) accents += "é";
  // The last two entries must change nothing: a result that is a string does not decode, and page
  // entries are not read.
  auto a = LastActivity({
      entry("model", {{"message", {{"role", "assistant"}, {"content", accents + std::string(60, 'x')}}}}),
      entry("intent", {{"call_id", "c1"}, {"command", "ls"}}),
      entry("tool", {{"call_id", "c1"}, {"result", {{"output", "first"}, {"exit_code", 0}}}}),
      entry("model", {{"message", {{"role", "assistant"}, {"content", "  "}, {"tool_calls", nlohmann::ordered_json::array()}}}}),
      entry("intent", {{"call_id", "c2"}, {"command", "make"}}),
      entry("tool", {{"call_id", "c2"}, {"result", {{"output", longOut}, {"exit_code", 2}}}}),
      entry("tool", {{"result", "not a result"}}),
      entry("page", {{"from", 1}}),
  });
  EXPECT_EQ(a.model, accents + std::string(50, 'x') + "…") << "a blank reply keeps the earlier text";
  EXPECT_EQ(a.output, std::string(200, 'o') + "…");
  EXPECT_EQ(a.exitCode, 2);
  EXPECT_EQ(a.command, "make") << "the command whose output it is";
  EXPECT_TRUE(a.found);
}

TEST(IdleAllowance, RaisesTowardsTheCapWhileIdle) {
  bool idle = true;
  auto test = [&] { return idle; };
  struct capCase {
    int64_t cap, used, want;
  };
  // At the cap, 200000 grows by 500000 and 1200000 by 600000, while 2800000 stops at the ceiling
  // of 3000000. One token short of the cap changes nothing, and a cap of 0 stays 0.
  const std::vector<capCase> cases = {
      {200000, 200000, 700000}, {1200000, 1200000, 1800000}, {2800000, 2800000, 3000000},
      {3000000, 3000000, 3000000}, {200000, 199999, 200000}, {0, 10, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(extendTokens(c.cap, c.used, 3000000, test), c.want) << c.cap;
  idle = false;
  EXPECT_EQ(extendTokens(200000, 200000, 3000000, test), 200000);
  // Having no idle test means no raise, and on the next line neither does a ceiling of 0.
  EXPECT_EQ(extendTokens(200000, 200000, 3000000, nullptr), 200000);
  EXPECT_EQ(extendTokens(200000, 200000, 0, [] { return true; }), 200000);

  // With 4 as the first argument, 2 is idle and 3 is not; a second argument of 1 passes even when
  // the first is 1 or 0.
  EXPECT_TRUE(isIdle(4, 2));
  EXPECT_FALSE(isIdle(4, 3));
  EXPECT_TRUE(isIdle(1, 1));
  EXPECT_FALSE(isIdle(1, 2));
  EXPECT_TRUE(isIdle(0, 1));
}

}  // namespace
}  // namespace agent

/*
 * Compares the generated configuration, command and closing line with exact texts, and runs tables
 * of inputs through the budgets, the answer parser, the tool-message reader and the after-check
 * limits. Quoting is tried on the real /bin/sh and the after-check runs in a ProcessCell over a
 * temporary folder, while opencode itself is never started. The tests share only the task() and
 * viaShell() helpers, so they can run in any order.
 */
#include "agent/tools/opencode.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/cell/process_cell.h"
#include "base/fs.h"
#include "base/encoding.h"
#include "base/proc.h"

namespace agent {
namespace {

using nlohmann::json;

Manifest task(const std::string& system, const std::string& text) {
  return {.name = "t", .model = "qwen3-coder", .system = system, .task = text};
}

// What the POSIX shell makes of a word.
std::string viaShell(const std::string& word) {
  // The word goes into the script as it is, so the shell itself parses the quoting; printf %s adds
  // no newline that would upset the comparison.
  auto r = base::proc::Run(base::Background(), {.path = "/bin/sh", .args = {"-c", "printf %s " + word}});
  EXPECT_TRUE(r.ok()) << r.output;
  return r.output;
}

TEST(OpenCodeCommand, IsTheRelayThenOpencodeWithItsWholeConfiguration) {
  // Holds quotes, a variable, backticks and a newline, which the shell would act on if the quoting
  // let them through.
  Manifest m = task("", "it's a 'test' with $HOME and `id`\nand a second line");
  const std::string config = openCodeConfig(m);
  // Compared as text rather than parsed JSON, so the order of the keys is checked too.
  EXPECT_EQ(config,
            R"({"$schema":"https://opencode.ai/config.json","autoupdate":false,"share":"disabled",)"
            R"("model":"tembra/qwen3-coder","provider":{"tembra":{"npm":"@ai-sdk/openai-compatible","name":"Tembra",)"
            R"("options":{"baseURL":"http://127.0.0.1:4000/v1","apiKey":"none"},)"
            R"("models":{"qwen3-coder":{"name":"qwen3-coder","tool_call":true}}}},)"
            R"("permission":{"edit":"allow","bash":"allow","webfetch":"deny","external_directory":"allow"}})");
  EXPECT_EQ(openCodeCommand(m),
            "mkdir -p /tmp/oc && (socat TCP-LISTEN:4000,bind=127.0.0.1,fork,reuseaddr "
            "UNIX-CONNECT:/run/tembra-agent/model.sock >/tmp/oc/socat.log 2>&1 &) && sleep 0.3 && "
            "OPENCODE_CONFIG_CONTENT=" + Q(config) +
                " OPENCODE_DISABLE_AUTOUPDATE=1 OPENCODE_DISABLE_MODELS_FETCH=1 OPENCODE_DISABLE_LSP_DOWNLOAD=1 "
                "OPENCODE_DISABLE_DEFAULT_PLUGINS=1 OPENCODE_DISABLE_SHARE=1 XDG_DATA_HOME=/tmp/oc/data "
                "XDG_CONFIG_HOME=/tmp/oc/config XDG_STATE_HOME=/tmp/oc/state opencode run --format json -m "
                "'tembra/qwen3-coder' " + Q(m.task) +
                " 2>/tmp/oc/err.log; rc=$?; [ $rc -eq 0 ] || tail -c 2000 /tmp/oc/err.log; exit $rc");
  // The last two words are made of quotes, one being the very sequence Q writes for a quote, so
  // they show that quoting also holds for text that looks quoted already.
  for (const std::string& word : {m.task, config, std::string("''"), std::string("'\\''")}) {
    EXPECT_EQ(viaShell(Q(word)), word);
  }
  // The expected command above covers an empty system text, where the prompt is the task alone;
  // this covers the joined form.
  Manifest withSystem = task("be brief", "list files");
  EXPECT_NE(openCodeCommand(withSystem).find(Q("be brief\n\n---\n\nlist files")), std::string::npos);
}

TEST(OpenCodeCommand, ModelOptionsOnlyWhenSetAndValid) {
  struct row {
    std::optional<ModelOptions> options;
    json want;  // the model entry's "options", null for none
  };
  // Options that are present but empty give no "options" key, just like absent ones. A temperature
  // of 2 fails the options' own Check(), so it is dropped and not passed on.
  const std::vector<row> rows = {
      {std::nullopt, nullptr},
      {ModelOptions{}, nullptr},
      {ModelOptions{.no_thinking = true}, {{"chat_template_kwargs", {{"enable_thinking", false}}}}},
      {ModelOptions{.temperature = 0.2, .top_k = 40}, {{"temperature", 0.2}, {"top_k", 40}}},
      {ModelOptions{.temperature = 2}, nullptr},
  };
  for (const auto& c : rows) {
    Manifest m = task("", "x");
    m.model_options = c.options;
    json entry = json::parse(openCodeConfig(m))["provider"]["tembra"]["models"]["qwen3-coder"];
    // A default json is null, which matches the nullptr of the rows that expect no options.
    EXPECT_EQ(entry.contains("options") ? entry["options"] : json(), c.want) << c.want;
  }
}

TEST(OpenCodeBudgets, ManifestLimitsUnderTheRunnersCaps) {
  struct row {
    int64_t steps, capSteps, tokens, capTokens, timeoutSec;
    base::Duration capRunTime;
    int64_t wantCalls, wantTokens;
    base::Duration wantTimeout;
  };
  const auto S = base::kSecond;
  // In order: nothing set, so the fallbacks apply; limits above the built-in caps, so 500 steps
  // become 100 and 7200 s become 3600 s; negative caps, so the manifest's limits stand; and caps
  // below the manifest, so 20 steps become 10 and 100 s become 60 s.
  const std::vector<row> rows = {
      {0, 0, 0, 0, 0, {}, 50, 200000, S * 1800},
      {500, 0, 5000000, 0, 7200, {}, 100, 3000000, S * 3600},
      {500, -1, 5000000, -1, 7200, -S, 500, 5000000, S * 7200},
      {20, 10, 1000, 500, 100, S * 60, 10, 500, S * 60},
  };
  for (const auto& c : rows) {
    Manifest m = task("", "x");
    m.max_steps = c.steps, m.max_tokens = c.tokens, m.tool_timeout_sec = c.timeoutSec;
    openCodeBudget b = openCodeBudgets(m, c.capSteps, c.capTokens, c.capRunTime);
    EXPECT_EQ(b.calls, c.wantCalls) << c.steps << "/" << c.capSteps;
    EXPECT_EQ(b.tokens, c.wantTokens) << c.tokens << "/" << c.capTokens;
    EXPECT_EQ(b.timeout, c.wantTimeout) << c.timeoutSec;
  }
}

TEST(OpenCodeAnswer, TheLastTextEventOrTheHeadOfTheOutput) {
  // The tool event has a text but neither type is "text", so it is passed over. "second" counts
  // through its part although the event's type is "x". The blank text after it must not replace
  // it, and the line that is not JSON is skipped.
  const std::string events =
      R"({"type":"step_start","part":{"type":"step-start"}})" "\n"
      R"({"type":"text","part":{"type":"text","text":"first"}})" "\n"
      R"({"type":"tool_use","part":{"type":"tool","text":"not this"}})" "\n"
      R"({"type":"x","part":{"type":"text","text":"second"}})" "\n"
      R"({"type":"text","part":{"type":"text","text":"  "}})" "\n"
      "not json\n";
  EXPECT_EQ(openCodeAnswer(events), "second");
  // Without any text event the raw output is the answer: 3000 bytes are cut to 2000 plus dots,
  // while a short output comes back whole, with its newline.
  EXPECT_EQ(openCodeAnswer(std::string(3000, 'a')), std::string(2000, 'a') + "...");
  EXPECT_EQ(openCodeAnswer("crashed\n"), "crashed\n");
}

TEST(OpenCodeSummary, RoundTripsThroughTheToolMessage) {
  // The spaces around the answer stay in the summary and go only when openCodeFinal trims, as the
  // rows below expect.
  const std::string events = R"({"type":"text","part":{"type":"text","text":" done: 3 files "}})" "\n";
  // 2600 ms is chosen to show the rounding, to 3 seconds and not 2.
  ExecResult s = openCodeSummary({.Output = events, .ExitCode = 2, .TimedOut = true}, 4, 1234,
                                 base::kMillisecond * 2600);
  EXPECT_EQ(s.Output, " done: 3 files \n\n(opencode: 4 model calls, 1234 tokens, 3 model seconds, exit 2)");
  EXPECT_EQ(s.ExitCode, 2);
  EXPECT_TRUE(s.TimedOut);
  struct row {
    std::string content;
    std::string answer;
    int64_t tokens, seconds;
  };
  // The first two rows differ in the "timed out" line, which has to be dropped as well. The third
  // has no closing line, so the whole text is the answer and the counts are 0. In the last the
  // line breaks off after the tokens: 5 is still read, but the seconds give 0.
  const std::vector<row> rows = {
      {"exit code 2\n" + s.Output, "done: 3 files", 1234, 3},
      {"timed out\nexit code 2\n" + s.Output, "done: 3 files", 1234, 3},
      {"exit code -1\n" + std::string(kNoProxy), std::string(kNoProxy), 0, 0},
      {"exit code 0\na\n\n(opencode: 1 model calls, 5 tokens", "a", 5, 0},
  };
  for (const auto& c : rows) {
    Reply r = openCodeFinal(c.content);
    EXPECT_EQ(r.message.role, "assistant");
    EXPECT_EQ(r.message.content, c.answer) << c.content;
    // Compares the whole Usage, so the fields other than the total must keep their defaults.
    EXPECT_EQ(r.usage, (Usage{.total_tokens = c.tokens})) << c.content;
    EXPECT_EQ(openCodeSeconds(c.content), c.seconds) << c.content;
  }
}

TEST(AfterCheck, Refusals) {
  // One byte over the limit of 262,144.
  const std::string tooBig(262145, 'x');
  struct row {
    json check;
    std::string error;  // empty: accepted
  };
  json many = json::array();
  // The names are valid and the files empty, so it is the count of 17 that gets refused.
  for (int i = 0; i < 17; i++) many.push_back({{"name", "f" + std::to_string(i)}, {"data", ""}});
  // A refused row breaks a single rule, so its message shows which check caught it. The timeout of
  // 900 is the upper bound and is accepted.
  const std::vector<row> rows = {
      {{{"command", "true"}, {"timeout_sec", -1}}, "after_check: timeout_sec -1 out of [0, 900]"},
      {{{"command", "true"}, {"timeout_sec", 901}}, "after_check: timeout_sec 901 out of [0, 900]"},
      {{{"command", "true"}, {"timeout_sec", 900}}, ""},
      {{{"command", "  "}}, "after_check: command empty or over 4000 bytes"},
      {{{"command", std::string(4001, 'x')}}, "after_check: command empty or over 4000 bytes"},
      {{{"command", "true"}, {"files", many}}, "after_check: over 16 files"},
      {{{"command", "true"}, {"files", {{{"name", ".x"}, {"data", ""}}}}}, "after_check: bad file name \".x\""},
      {{{"command", "true"}, {"files", {{{"name", "a/b"}, {"data", ""}}}}}, "after_check: bad file name \"a/b\""},
      {{{"command", "true"}, {"files", {{{"name", "it's"}, {"data", ""}}}}}, "after_check: bad file name \"it's\""},
      {{{"command", "true"}, {"files", {{{"name", "big"}, {"data", base::Base64Encode(tooBig)}}}}},
       "after_check: files over 262144 bytes"},
  };
  for (const auto& c : rows) {
    Manifest m = task("", "x");
    // The comma expression does the assignment and then gives ASSERT_TRUE the true it needs.
    ASSERT_TRUE((m.after_check = *base::json::Raw::From(c.check.dump()), true));
    auto got = afterCheckOf(m);
    // Decoding succeeds even for values beyond the limits; it is Check() that refuses them.
    ASSERT_TRUE(got && *got);
    auto ok = (*got)->Check();
    EXPECT_EQ(ok ? "" : ok.error().message(), c.error);
  }
  // A manifest without the field gives a successful result holding no check, not an error.
  auto none = afterCheckOf(task("", "x"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(AfterCheck, RunsWithItsFilesAndKeepsTheEnginesResult) {
  base::fs::TempDir dir;
  ASSERT_TRUE(base::fs::MkdirAll(dir.Path("w"), 0755));
  ProcessCell cell(dir.Path("w"));
  Manifest m = task("", "x");
  // The command reads the file, so the files must be in place before it runs. Its "exit 3" must
  // not keep the "rc=" line from being written, and the quote, the percent sign and the newline in
  // the content must come through the shell unchanged.
  json check = {{"command", "cat expected.txt; exit 3"},
                {"files", {{{"name", "expected.txt"}, {"data", base::Base64Encode("it's % fine\n")}}}}};
  m.after_check = *base::json::Raw::From(check.dump());
  ExecResult engine{.Output = "engine said", .ExitCode = 0};
  auto r = runAfterCheck(base::Background(), cell, m, engine);
  ASSERT_TRUE(r) << r.error().message();
  // The engine's exit code stays 0 although the check ended with 3.
  EXPECT_EQ(*r, engine);
  // What the command printed comes first, then its exit code on a line of its own.
  EXPECT_EQ(base::fs::ReadFile(dir.Path("w/output/harness-check.txt")).value_or(""), "it's % fine\nrc=3\n");
  EXPECT_EQ(base::fs::ReadFile(dir.Path("w/expected.txt")).value_or(""), "it's % fine\n");
}

}  // namespace
}  // namespace agent

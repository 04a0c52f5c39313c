/*
 * Turns a manifest into one shell command that runs opencode in a cell, then turns what it printed
 * into a tool result and that result back into the loop's reply. openCodeCommand quotes the JSON
 * from openCodeConfig and the prompt with Q; openCodeSummary takes the answer from openCodeAnswer
 * and appends a closing line. openCodeFinal and openCodeSeconds later read that line back through
 * footer(), so the written format and the scanned one must change together. The after-check is
 * decoded from the same manifest and runs as a second command, leaving its outcome in a file.
 */
#include "agent/tools/opencode.h"

#include <cmath>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json_loose.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace agent {

namespace {

using ojson = nlohmann::ordered_json;

// openCodeSummary spells these same characters in its format string; if the two differ, footer()
// finds no closing line and the usage reads as 0.
constexpr std::string_view kFooter = "\n\n(opencode: ";
// 16 MiB, the longest event line that is parsed; a longer one ends the scan and the text found
// before it stands.
constexpr size_t kAnswerLine = 16 << 20;
constexpr size_t kRawAnswer = 2000;

constexpr std::string_view kHarnessFile = "output/harness-check.txt";

// The limit unless the cap is lower: a cap of 0 means `capDefault`, a negative one none.
int64_t capped(int64_t limit, int64_t cap, int64_t capDefault) {
  // Tested before std::min, which would return the negative cap itself. With a capDefault of 100,
  // a limit of 500 gives 500 for cap -1, 100 for cap 0 and 10 for cap 10.
  if (cap < 0) return limit;
  return std::min(limit, cap == 0 ? capDefault : cap);
}

ojson modelEntry(const Manifest& m) {
  ojson e = {{"name", m.model}, {"tool_call", true}};
  const auto& o = m.model_options;
  // Options that fail their own Check() are left out like absent ones, so the configuration is
  // still built.
  if (!o || !o->Check()) return e;
  ojson opts = ojson::object();
  // Tests whether the value is set, not what it is, so a temperature of 0 is still written.
  if (o->temperature) opts["temperature"] = *o->temperature;
  if (o->top_p) opts["top_p"] = *o->top_p;
  if (o->top_k) opts["top_k"] = *o->top_k;
  if (o->min_p) opts["min_p"] = *o->min_p;
  if (o->no_thinking) opts["chat_template_kwargs"] = {{"enable_thinking", false}};
  if (!opts.empty()) e["options"] = std::move(opts);
  return e;
}

// The numbers after the last closing line, read as "%d model calls, %d tokens, %d model
// seconds"; how many of them were read.
int footer(std::string_view text, int64_t out[3], size_t* at = nullptr) {
  // The last marker counts, because the answer before it may contain the same characters.
  const size_t f = text.rfind(kFooter);
  if (f == std::string_view::npos) return 0;
  // Set even when no number can be read after the marker, so that a caller can still cut the
  // closing line off.
  if (at) *at = f;
  const std::string rest(text.substr(f + kFooter.size()));
  long long n[3] = {0, 0, 0};
  // sscanf stops at the first mismatch and returns how many numbers it converted: "1 model calls,
  // 5 tokens" gives 2 and leaves the third at 0.
  const int got = std::sscanf(rest.c_str(), "%lld model calls, %lld tokens, %lld model seconds", &n[0], &n[1], &n[2]);
  for (int i = 0; i < 3; i++) out[i] = n[i];
  // sscanf returns EOF, a negative number, when nothing follows the marker; that counts as 0 read.
  return std::max(got, 0);
}

}  // namespace

std::string Q(std::string_view x) {
  std::string out = "'";
  for (char c : x) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so this closes the word, adds an
      // escaped quote and opens it again: it's becomes 'it'\''s'. Other characters, $ and newlines
      // included, are literal there.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string openCodeConfig(const Manifest& m) {
  ojson models = ojson::object();
  // The key has to match the name after "tembra/" in "model" below and in the -m argument of
  // openCodeCommand.
  models[m.model] = modelEntry(m);
  // The port in baseURL is the one socat listens on in openCodeCommand; change both together.
  ojson provider = {{"npm", "@ai-sdk/openai-compatible"},
                    {"name", "Tembra"},
                    {"options", {{"baseURL", "http://127.0.0.1:4000/v1"}, {"apiKey", "none"}}},
                    {"models", std::move(models)}};
  ojson config = {{"$schema", "https://opencode.ai/config.json"},
                  {"autoupdate", false},
                  {"share", "disabled"},
                  {"model", "tembra/" + m.model},
                  {"provider", {{"tembra", std::move(provider)}}},
                  {"permission",
                   {{"edit", "allow"}, {"bash", "allow"}, {"webfetch", "deny"}, {"external_directory", "allow"}}}};
  return base::json::Canonical(config);
}

std::string openCodeCommand(const Manifest& m) {
  const std::string prompt = m.system.empty() ? m.task : m.system + "\n\n---\n\n" + m.task;
  // The relay goes to the background in a subshell so the && chain can go on, and the short sleep
  // gives it time to listen before opencode connects. "fork" lets it serve more than one
  // connection.
  std::string cmd =
      "mkdir -p /tmp/oc && (socat TCP-LISTEN:4000,bind=127.0.0.1,fork,reuseaddr "
      "UNIX-CONNECT:/run/tembra-agent/model.sock >/tmp/oc/socat.log 2>&1 &) && sleep 0.3 && ";
  cmd += "OPENCODE_CONFIG_CONTENT=" + Q(openCodeConfig(m));
  // These are appended unquoted, so an entry must hold no spaces or shell characters. As
  // assignments before the command they apply to opencode alone.
  for (const char* env : {"OPENCODE_DISABLE_AUTOUPDATE=1", "OPENCODE_DISABLE_MODELS_FETCH=1",
                          "OPENCODE_DISABLE_LSP_DOWNLOAD=1", "OPENCODE_DISABLE_DEFAULT_PLUGINS=1",
                          "OPENCODE_DISABLE_SHARE=1", "XDG_DATA_HOME=/tmp/oc/data", "XDG_CONFIG_HOME=/tmp/oc/config",
                          "XDG_STATE_HOME=/tmp/oc/state"}) {
    cmd += " ";
    cmd += env;
  }
  cmd += " opencode run --format json -m " + Q("tembra/" + m.model) + " " + Q(prompt);
  // Keeps stderr out of the JSON event lines that openCodeAnswer parses.
  cmd += " 2>/tmp/oc/err.log; ";
  // The exit code is saved first because the test overwrites $?. On failure the end of the error
  // log goes to stdout, where openCodeAnswer can return it if no text event was printed.
  cmd += "rc=$?; [ $rc -eq 0 ] || tail -c 2000 /tmp/oc/err.log; exit $rc";
  return cmd;
}

openCodeBudget openCodeBudgets(const Manifest& m, int64_t capSteps, int64_t capTokens, base::Duration capRunTime) {
  openCodeBudget b;
  // A limit of 0 or less counts as unset and takes the fallback before the cap applies: unset
  // steps under a cap of 10 give 10, not 50.
  b.calls = capped(m.max_steps > 0 ? m.max_steps : 50, capSteps, 100);
  b.tokens = capped(m.max_tokens > 0 ? m.max_tokens : 200000, capTokens, 3000000);
  b.timeout = base::kSecond * (m.tool_timeout_sec > 0 ? m.tool_timeout_sec : 1800);
  // Same rule as capped(): negative skips the cap, zero means 3600 s. A tool timeout of 7200 s
  // with a zero cap becomes 3600 s.
  if (capRunTime >= base::Duration{}) {
    b.timeout = std::min(b.timeout, capRunTime == base::Duration{} ? base::kSecond * 3600 : capRunTime);
  }
  return b;
}

std::string openCodeAnswer(std::string_view output) {
  std::string answer;
  bool found = false;
  for (size_t at = 0; at < output.size();) {
    size_t nl = output.find('\n', at);
    // A last line without a newline is still read.
    if (nl == std::string_view::npos) nl = output.size();
    if (nl - at > kAnswerLine) break;
    auto v = base::json::ParseLoose(output.substr(at, nl - at));
    // Moves on before the checks below, so that each continue still makes progress.
    at = nl + 1;
    if (!v.is_object()) continue;
    // Gives an empty string for a missing key or another type, so an event of an unexpected shape
    // is skipped instead of throwing.
    auto str = [](const nlohmann::json& o, const char* key) {
      return o.is_object() && o.contains(key) && o[key].is_string() ? o[key].get<std::string>() : std::string();
    };
    const nlohmann::json part = v.contains("part") ? v["part"] : nlohmann::json();
    // Either the event or its part may be marked as text; one is enough.
    if (str(v, "type") != "text" && str(part, "type") != "text") continue;
    std::string text = str(part, "text");
    if (base::TrimSpace(text).empty()) continue;
    answer = std::move(text);
    found = true;
  }
  if (found) return answer;
  if (output.size() > kRawAnswer) return std::string(output.substr(0, kRawAnswer)) + "...";
  return std::string(output);
}

ExecResult openCodeSummary(const ExecResult& res, int64_t calls, int64_t tokens, base::Duration busy) {
  // Rounded to the nearest second: 2.6 s is stated as 3.
  const int64_t seconds = std::llround(double(busy.nanoseconds()) / 1e9);
  return {.Output = fmt::format("{}\n\n(opencode: {} model calls, {} tokens, {} model seconds, exit {})",
                                openCodeAnswer(res.Output), calls, tokens, seconds, res.ExitCode),
          .ExitCode = res.ExitCode,
          .TimedOut = res.TimedOut};
}

Reply openCodeFinal(std::string_view text) {
  const bool timedOut = text.starts_with("timed out\n");
  // The message starts with an "exit code N" line, and with "timed out" before that after a
  // timeout, so one or two lines go. If a newline is missing, nothing is left.
  for (int drop = timedOut ? 2 : 1; drop > 0; drop--) {
    const size_t nl = text.find('\n');
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  int64_t n[3] = {0, 0, 0};
  size_t at = std::string_view::npos;
  const int got = footer(text, n, &at);
  if (at != std::string_view::npos) text = text.substr(0, at);
  Reply r{{.role = "assistant", .content = std::string(base::TrimSpace(text))}, {}};
  // Tokens are the second number, so a closing line cut off after them still counts.
  if (got >= 2) r.usage.total_tokens = n[1];
  return r;
}

int64_t openCodeSeconds(std::string_view text) {
  int64_t n[3] = {0, 0, 0};
  return footer(text, n) >= 3 ? n[2] : 0;
}

void AfterCheck::ReadJSON(const base::json::Reader& r) {
  r.get("files", Files);
  r.get("command", Command);
  r.get("timeout_sec", TimeoutSec);
}

base::Result<void> AfterCheck::Check() const {
  if (base::TrimSpace(Command).empty() || Command.size() > 4000) {
    return base::Error("after_check: command empty or over 4000 bytes");
  }
  if (Files.size() > 16) return base::Errorf("after_check: over {} files", 16);
  size_t total = 0;
  for (const auto& f : Files) {
    // command() puts the name between single quotes as a path, so a quote would end the word and a
    // slash would point to another folder. The leading dot rules out "..", too.
    if (f.Name.empty() || f.Name.find_first_of("/\\'") != std::string::npos || f.Name[0] == '.') {
      return base::Errorf("after_check: bad file name {}", base::Quote(f.Name));
    }
    // Counts the decoded bytes of all files together, not their base64 length.
    total += f.Data.size();
  }
  if (total > 262144) return base::Errorf("after_check: files over {} bytes", 262144);
  if (TimeoutSec < 0 || TimeoutSec > 900) return base::Errorf("after_check: timeout_sec {} out of [0, 900]", TimeoutSec);
  return {};
}

std::string AfterCheck::command() const {
  // The braces let one redirection catch errors from writing the files as well as the command's
  // output.
  std::string cmd = "mkdir -p output && { ";
  // Base64 has no quotes, so any file content survives the shell. The && skips the owner's command
  // when a file cannot be written.
  for (const auto& f : Files) cmd += fmt::format("printf %s '{}' | base64 -d > '{}' && ", base::Base64Encode(f.Data), f.Name);
  // The subshell keeps an "exit 3" in the command from ending the whole shell, so the echo still
  // appends "rc=3".
  cmd += "( " + Command + " ); } > " + std::string(kHarnessFile) + " 2>&1; echo \"rc=$?\" >> " + std::string(kHarnessFile);
  return cmd;
}

base::Result<std::optional<AfterCheck>> afterCheckOf(const Manifest& m) {
  // An absent field and an explicit JSON null both mean no check.
  if (m.after_check.empty() || m.after_check.bytes() == "null") return std::optional<AfterCheck>();
  AfterCheck c;
  if (auto ok = base::json::Decode(m.after_check.bytes(), c); !ok) return ok.error().wrap("after_check");
  return std::optional<AfterCheck>(std::move(c));
}

base::Result<ExecResult> runAfterCheck(const base::Context& ctx, Cell& cell, const Manifest& m, ExecResult engine) {
  auto check = afterCheckOf(m);
  if (!check) return check.error();
  if (!*check) return engine;
  const int64_t secs = (*check)->TimeoutSec > 0 ? (*check)->TimeoutSec : 300;
  auto r = cell.Exec(ctx, {.Command = (*check)->command(), .Timeout = base::kSecond * secs});
  // Only a failure to run the command is an error here; a check that exits with 3 is not.
  if (!r) return r.error().wrap("the cell (after check)");
  return engine;
}

}  // namespace agent

// opencode_standin: the coding agent opencode as the agents' opencode engine runs it in a
// cell (put it on the path as "opencode"):
//
//   OPENCODE_CONFIG_CONTENT='{"model":"tembra/M","provider":{"tembra":{...}},...}'
//   opencode run --format json -m tembra/M PROMPT     (with that variable set)
//
// It reads the configuration from the environment and asks the configured provider's
// chat completions for the prompt, streamed and with one "bash" tool as opencode does,
// then prints opencode's JSON event lines: step_start, a text event with each answer,
// step_finish with the tokens the provider reported. An answer other than 200 is an
// "error" event, its status and body on standard error, and exit code 1; a wrong command
// line or configuration is exit code 2.
//
// Words in the prompt make it misbehave, since the real program cannot be made to:
//   standin:calls=N   asks the provider N times in a row (default 1)
//   standin:stderr=N  writes numbered lines to standard error until N bytes are out, then
//                     "end of the log", before it ends
//   standin:exit=N    ends with exit code N after its calls
//   standin:sleep     sleeps an hour after its first event, past any time-out
//   standin:silent    prints nothing, asks nothing and ends with 0
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/json_loose.h"

namespace {

using nlohmann::json;

void event(const std::string& type, const json& part) {
  std::cout << json{{"type", type}, {"timestamp", 0}, {"sessionID", "ses_standin"}, {"part", part}}.dump() << "\n";
  std::cout.flush();
}

int usage() {
  std::fprintf(stderr, "usage: opencode run --format json -m PROVIDER/MODEL PROMPT\n");
  return 2;
}

// The number after "standin:WORD=" in the prompt, or `otherwise`.
long word(const std::string& prompt, const std::string& name, long otherwise) {
  std::smatch m;
  if (!std::regex_search(prompt, m, std::regex("standin:" + name + "=(\\d+)"))) return otherwise;
  return std::stol(m[1]);
}

bool flag(const std::string& prompt, const std::string& name) {
  return prompt.find("standin:" + name) != std::string::npos;
}

// Numbered lines until `n` bytes are written, then "end of the log".
void writeLog(long n) {
  std::string log;
  for (int i = 1; long(log.size()) < n; i++) log += "log line " + std::to_string(i) + "\n";
  log += "end of the log\n";
  std::fwrite(log.data(), 1, log.size(), stderr);
}

struct asked {
  int status = 0;
  std::string text, body;
  int64_t tokens = 0;
};

asked ask(base::http::Client& http, const std::string& base, const std::string& key, const std::string& model,
          const std::string& prompt) {
  json body = {{"model", model},
               {"messages", json::array({{{"role", "user"}, {"content", prompt}}})},
               {"tools", json::array({{{"type", "function"},
                                       {"function", {{"name", "bash"},
                                                     {"description", "Run a shell command"},
                                                     {"parameters", {{"type", "object"}}}}}}})},
               {"stream", true}};
  base::http::ClientRequest req{.method = "POST", .url = base + "/chat/completions", .body = body.dump()};
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Authorization", "Bearer " + key);
  asked a;
  auto resp = http.Do(base::Background(), std::move(req));
  if (!resp) {
    a.body = resp.error().message();
    return a;
  }
  a.status = resp->status();
  a.body = resp->ReadAll(64 << 20).value_or("");
  if (a.status != 200) return a;
  for (size_t at = 0; at < a.body.size();) {
    size_t nl = a.body.find('\n', at);
    if (nl == std::string::npos) nl = a.body.size();
    const std::string line = a.body.substr(at, nl - at);
    at = nl + 1;
    if (!line.starts_with("data: ")) continue;
    json d = base::json::ParseLoose(line.substr(6));
    if (!d.is_object()) continue;
    if (d.contains("usage") && d["usage"].is_object()) a.tokens = d["usage"].value("total_tokens", a.tokens);
    if (!d.contains("choices") || !d["choices"].is_array()) continue;
    for (const auto& c : d["choices"]) {
      if (c.contains("delta") && c["delta"].contains("content") && c["delta"]["content"].is_string()) {
        a.text += c["delta"]["content"].get<std::string>();
      }
    }
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 || std::string(argv[1]) != "run" || std::string(argv[2]) != "--format" ||
      std::string(argv[3]) != "json" || std::string(argv[4]) != "-m") {
    return usage();
  }
  const std::string model = argv[5], prompt = argv[6];
  if (flag(prompt, "silent")) return 0;
  const size_t slash = model.find('/');
  const char* raw = std::getenv("OPENCODE_CONFIG_CONTENT");
  json config = base::json::ParseLoose(raw ? raw : "");
  if (slash == std::string::npos || !config.is_object() || config.value("model", "") != model) {
    std::fprintf(stderr, "opencode: no configuration for %s in OPENCODE_CONFIG_CONTENT\n", model.c_str());
    return 2;
  }
  const std::string provider = model.substr(0, slash), name = model.substr(slash + 1);
  const json p = config["provider"].value(provider, json::object());
  if (!p.is_object() || !p.contains("models") || !p["models"].contains(name) || !p.contains("options")) {
    std::fprintf(stderr, "opencode: model %s is not configured\n", model.c_str());
    return 2;
  }
  const std::string base = p["options"].value("baseURL", ""), key = p["options"].value("apiKey", "");

  event("step_start", {{"type", "step-start"}});
  if (flag(prompt, "sleep")) ::sleep(3600);
  base::http::Client http({.timeout = base::kSecond * 120});
  int64_t tokens = 0;
  int rc = int(word(prompt, "exit", 0));
  for (long i = word(prompt, "calls", 1); i > 0; i--) {
    asked a = ask(http, base, key, name, prompt);
    if (a.status != 200) {
      event("error", {{"type", "error"}, {"status", a.status}, {"message", a.body}});
      std::fprintf(stderr, "opencode: the provider answered %d: %s\n", a.status, a.body.c_str());
      rc = 1;
      break;
    }
    tokens += a.tokens;
    event("text", {{"type", "text"}, {"text", a.text}});
  }
  event("step_finish", {{"type", "step-finish"}, {"tokens", {{"total", tokens}}}});
  if (long n = word(prompt, "stderr", 0); n > 0) writeLog(n);
  return rc;
}

// opencode_standin: the coding agent opencode as the agents' opencode engine runs it, for
// cells where the real one cannot start without fetching its provider package:
//
//   OPENCODE_CONFIG_CONTENT='{"provider":{"tembra":{"options":{"baseURL":...}}},...}' \
//     opencode run --format json -m tembra/MODEL PROMPT
//
// It reads the configuration from the environment, asks the configured provider's chat
// completions (streamed, with one "bash" tool, as opencode does) for the prompt, and
// prints opencode's JSON event lines: step_start, one text event with the prompt it was
// given, one with the model's answer, step_finish. A failed request is written to
// standard error and ends it with exit code 1; a wrong command line with 2.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/http/client.h"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 || std::string(argv[1]) != "run" || std::string(argv[2]) != "--format" ||
      std::string(argv[3]) != "json" || std::string(argv[4]) != "-m") {
    return usage();
  }
  const std::string model = argv[5], prompt = argv[6];
  const size_t slash = model.find('/');
  const char* raw = std::getenv("OPENCODE_CONFIG_CONTENT");
  json config = json::parse(raw ? raw : "", nullptr, false);
  if (slash == std::string::npos || !config.is_object()) {
    std::fprintf(stderr, "opencode: no configuration in OPENCODE_CONFIG_CONTENT\n");
    return 1;
  }
  const std::string provider = model.substr(0, slash), name = model.substr(slash + 1);
  const json p = config["provider"][provider];
  if (!p.is_object() || !p["models"].contains(name)) {
    std::fprintf(stderr, "opencode: model %s is not configured\n", model.c_str());
    return 1;
  }
  const std::string base = p["options"].value("baseURL", "");

  event("step_start", {{"type", "step-start"}});
  event("text", {{"type", "text"}, {"text", "prompt: " + prompt}});
  json body = {{"model", name},
               {"messages", json::array({{{"role", "user"}, {"content", prompt}}})},
               {"tools", json::array({{{"type", "function"},
                                       {"function", {{"name", "bash"},
                                                     {"description", "Run a shell command"},
                                                     {"parameters", {{"type", "object"}}}}}}})},
               {"max_tokens", 16},
               {"stream", true}};
  base::http::Client http({.timeout = base::kSecond * 120});
  base::http::ClientRequest req{.method = "POST", .url = base + "/chat/completions", .body = body.dump()};
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Authorization", "Bearer " + p["options"].value("apiKey", ""));
  auto resp = http.Do(base::Background(), std::move(req));
  if (!resp) {
    std::fprintf(stderr, "opencode: %s\n", resp.error().message().c_str());
    return 1;
  }
  auto all = resp->ReadAll(64 << 20);
  if (resp->status() != 200 || !all) {
    std::fprintf(stderr, "opencode: the provider answered %d: %s\n", resp->status(), all ? all->c_str() : "");
    return 1;
  }
  std::string text;
  int64_t tokens = 0;
  for (size_t at = 0; at < all->size();) {
    size_t nl = all->find('\n', at);
    if (nl == std::string::npos) nl = all->size();
    std::string line = all->substr(at, nl - at);
    at = nl + 1;
    if (!line.starts_with("data: ")) continue;
    json d = json::parse(line.substr(6), nullptr, false);
    if (!d.is_object()) continue;
    if (d.contains("usage") && d["usage"].is_object()) tokens = d["usage"].value("total_tokens", tokens);
    if (!d.contains("choices") || !d["choices"].is_array()) continue;
    for (const auto& c : d["choices"]) {
      if (c.contains("delta") && c["delta"].contains("content") && c["delta"]["content"].is_string()) {
        text += c["delta"]["content"].get<std::string>();
      }
    }
  }
  event("text", {{"type", "text"}, {"text", text.empty() ? "(no text)" : text}});
  event("step_finish", {{"type", "step-finish"}, {"tokens", {{"total", tokens}}}});
  return 0;
}

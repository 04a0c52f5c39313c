// ollama_standin: a real Ollama as the client meets it, on 127.0.0.1 (any free port unless
// -port says otherwise); prints the port on its first line of output and serves until
// killed.
//
//   GET  /              "Ollama is running", what detection looks for
//   GET  /api/version   {"version":"0.6.4"}
//   POST /v1/messages   Ollama's Anthropic-compatible route: the scripted answer, else a
//                       small whole message naming the request's model
//   POST /v1/chat/completions  a whole chat completion "from ollama"
//   POST anything else  {} with status 200 (keep-alive calls)
//
// Every request other than GET is recorded. The test steers it over two routes:
//   POST /standin/script    {"path","status","content_type","body"}: the answer of that
//                           path from now on
//   GET  /standin/requests  {"requests":[{"method","path","header","body"}...]}
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/flag.h"
#include "base/http/handler.h"
#include "base/http/header.h"
#include "base/http/request.h"
#include "base/json_loose.h"
#include "testing/standin/serve.h"

namespace {

using base::http::Request;
using base::http::ResponseWriter;
using nlohmann::json;

struct script {
  int status = 200;
  std::string contentType;
  std::string body;
};

struct state {
  std::mutex mu;
  std::map<std::string, script> scripts;
  json requests = json::array();
};

void reply(ResponseWriter& w, int status, const json& body) {
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  (void)w.Write(body.dump());
}

}  // namespace

int main(int argc, char** argv) {
  base::flag::FlagSet fs("ollama_standin", base::flag::ErrorPolicy::kExitOnError);
  auto& port = fs.Int("port", 0, "port on 127.0.0.1 (0: any free one)");
  (void)fs.Parse(std::vector<std::string>(argv + 1, argv + argc));

  static state s;
  auto handler = [](ResponseWriter& w, Request& r) {
    if (r.method() == "GET") {
      if (r.path() == "/") {
        w.header().Set("Content-Type", "text/plain; charset=utf-8");
        w.WriteHeader(200);
        (void)w.Write("Ollama is running");
        return;
      }
      if (r.path() == "/api/version") return reply(w, 200, json{{"version", "0.6.4"}});
      if (r.path() == "/standin/requests") {
        std::lock_guard lock(s.mu);
        return reply(w, 200, json{{"requests", s.requests}});
      }
      w.WriteHeader(404);
      (void)w.Write("404 page not found");
      return;
    }
    const std::string body = r.ReadBody(16 << 20).value_or("");
    if (r.path() == "/standin/script") {
      json doc = base::json::ParseLoose(body);
      if (!doc.is_object()) return reply(w, 400, json{{"error", "bad script"}});
      std::lock_guard lock(s.mu);
      s.scripts[doc.value("path", "")] = {doc.value("status", 200), doc.value("content_type", ""), doc.value("body", "")};
      return reply(w, 200, json{{"ok", true}});
    }
    std::optional<script> sc;
    {
      json header = json::object();
      for (const auto& [name, value] : r.header()) header[base::http::CanonicalHeaderKey(name)] = value;
      std::lock_guard lock(s.mu);
      s.requests.push_back(json{{"method", r.method()}, {"path", r.path()}, {"header", header}, {"body", body}});
      if (auto it = s.scripts.find(r.path()); it != s.scripts.end()) sc = it->second;
    }
    if (sc) {
      if (!sc->contentType.empty()) w.header().Set("Content-Type", sc->contentType);
      w.WriteHeader(sc->status);
      (void)w.Write(sc->body);
      return;
    }
    if (r.path() == "/v1/messages") {
      json req = base::json::ParseLoose(body);
      const std::string model = req.is_object() && req.contains("model") && req["model"].is_string() ? req["model"].get<std::string>() : "";
      return reply(w, 200, json{{"id", "msg_ollama"}, {"type", "message"}, {"role", "assistant"}, {"model", model},
                                {"content", {{{"type", "text"}, {"text", "from ollama"}}}}, {"stop_reason", "end_turn"},
                                {"stop_sequence", nullptr}, {"usage", {{"input_tokens", 1}, {"output_tokens", 2}}}});
    }
    if (r.path() == "/v1/chat/completions") {
      return reply(w, 200, json{{"object", "chat.completion"},
                                {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "from ollama"}}},
                                              {"finish_reason", "stop"}}}},
                                {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 2}}}});
    }
    reply(w, 200, json::object());
  };
  return standin::ServeUntilKilled("ollama_standin", handler, {}, int(port));
}

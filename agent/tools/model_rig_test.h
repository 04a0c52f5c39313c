// Test support: the model servers the fitting and paging tests talk to. The gateway
// stand-in answers what a real server cannot be made to say on cue and records what it
// was sent; the real llama-server runs a tiny model whose context is large enough for
// the fitted copies and small enough to refuse the whole conversation.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/loop/chat_model.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json_loose.h"
#include "testing/gateway/gateway.h"
#include "testing/test_model/real_llama.h"

namespace agent::rig {

using nlohmann::json;

struct Standin {
  Standin() : srv(gateway.handler()) {
    if (!srv.Listen("127.0.0.1:0")) std::abort();
    url = "http://127.0.0.1:" + std::to_string(srv.port());
    model.BaseURL = url + "/v1/";
    model.Key = "k";
    model.Tries = 1;  // each scripted answer is the whole outcome of a call
  }
  ~Standin() { (void)srv.Shutdown(base::kSecond); }

  void script(int status, const json& body, int count = 1) {
    base::http::Client http;
    json s = {{"path", "/v1/chat/completions"}, {"status", status}, {"body", body.dump()}, {"count", count}};
    auto r = http.Post(base::Background(), url + "/standin/script", "application/json", s.dump());
    ASSERT_TRUE(r && r->status() == 200);
  }
  // The bodies of the chat requests received, oldest first.
  std::vector<json> requests() {
    base::http::Client http;
    auto r = http.Get(base::Background(), url + "/standin/requests");
    std::vector<json> out;
    if (!r) return out;
    auto doc = base::json::ParseLoose(r->ReadAll().value_or(""));
    for (const auto& q : doc["requests"]) {
      if (q["path"] == "/v1/chat/completions") out.push_back(base::json::ParseLoose(q["body"].get<std::string>()));
    }
    return out;
  }

  standin::gateway::Gateway gateway;
  base::http::Server srv;
  std::string url;
  ChatModel model;
};

// A chat answer in the OpenAI form.
inline json answer(const json& message, const std::string& finish, int total) {
  return {{"choices", {{{"message", message}, {"finish_reason", finish}}}},
          {"usage", {{"prompt_tokens", total - 1}, {"completion_tokens", 1}, {"total_tokens", total}}}};
}

// llama-server on a tiny model made for a 32,768-token context, serving `ctx` of it,
// greedy so that its answers do not change from run to run.
struct RealServer {
  explicit RealServer(int ctx) {
    testmodel::QuietThreads();
    const std::string path = testmodel::MakeModel(dir.Path("big.gguf"), 32768);
    if (path.empty()) return;
    auto s = testmodel::StartServer(path, {"-c", std::to_string(ctx), "--temp", "0", "-np", "1"});
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return;
    server = std::move(*s);
    model.BaseURL = server.url + "/v1";
  }
  bool up() const { return server.process != nullptr; }

  base::fs::TempDir dir;
  testmodel::Server server;
  ChatModel model;
};

}  // namespace agent::rig

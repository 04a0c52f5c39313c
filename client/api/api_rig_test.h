// The model API as the tests meet it: a router over a runner whose data folder holds a
// llama.cpp server (the real one or the stand-in), the gateway stand-in, and the OpenAI
// and preset routes on a real server on 127.0.0.1.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "base/json_loose.h"
#include "base/proc.h"
#include "client/api/anthropic_routes.h"
#include "client/api/ollama_routes.h"
#include "client/api/openai_routes.h"
#include "client/api/presets.h"
#include "client/api/responses.h"
#include "client/api/router.h"
#include "client/platform/failover.h"
#include "client/settings/store.h"
#include "client/test_support/gateway_test_support.h"

namespace client::testing {

struct apiReply {
  int status = 0;
  base::http::Header header;
  std::string body;
  nlohmann::json json() const { return base::json::ParseLoose(body); }
};

struct apiRig {
  base::fs::TempDir tmp;
  Gateway gateway;
  std::unique_ptr<Store> store;
  std::shared_ptr<LocalRunner> runner = std::make_shared<LocalRunner>();
  std::unique_ptr<Router> router;
  std::unique_ptr<PresetStore> presets;
  std::unique_ptr<base::http::Server> http;
  std::string url;
  base::http::Client client;

  // `server`: the llama.cpp server program placed in the data folder.
  explicit apiRig(const std::string& server) {
    auto gw = StartGateway(tmp);
    EXPECT_TRUE(gw) << (gw ? "" : gw.error().message());
    if (gw) gateway = std::move(*gw);
    auto s = OpenStore(data(), gateway.url);
    EXPECT_TRUE(s);
    store = std::move(*s);
    EXPECT_TRUE(base::fs::MkdirAll(data() + "/llama/cpu"));
    EXPECT_EQ(::symlink(server.c_str(), (data() + "/llama/cpu/llama-server").c_str()), 0);
    EXPECT_TRUE(base::fs::MkdirAll(data() + "/models"));
    runner->Dir = data();
    runner->OllamaDir = tmp.Path("no-ollama");
    auto platform = std::make_shared<Platform>(gateway.url, DefaultTransport(Trusting({&gateway})));
    router = std::make_unique<Router>(*store, platform, runner);
    presets = std::make_unique<PresetStore>(data() + "/presets.json");
    base::http::Mux mux;
    registerOpenAIRoutes(*router, *presets, mux);
    registerPresetRoutes(*presets, mux);
    registerOllamaRoutes(*router, *presets, "0.4.31", mux);
    registerAnthropicRoutes(*router, *presets, mux);
    registerResponsesRoutes(*router, *presets, mux);
    http = std::make_unique<base::http::Server>([mux](base::http::ResponseWriter& w, base::http::Request& r) { mux.ServeHTTP(w, r); });
    EXPECT_TRUE(http->Listen("127.0.0.1:0"));
    url = "http://127.0.0.1:" + std::to_string(http->port());
  }
  ~apiRig() { runner->Stop(); }

  std::string data() const { return tmp.Path("data"); }
  void signIn() { EXPECT_TRUE(store->SetKey("sk-test-1")); }

  apiReply call(const std::string& method, const std::string& path, std::string body = "") {
    base::http::ClientRequest req;
    req.method = method;
    req.url = url + path;
    req.body = std::move(body);
    auto resp = client.Do(base::Background(), req);
    if (!resp) {
      ADD_FAILURE() << resp.error().message();
      return {};
    }
    apiReply r{resp->status(), resp->header(), ""};
    r.body = resp->ReadAll(1 << 24).value_or("");
    return r;
  }
  apiReply post(const std::string& path, const nlohmann::json& body) { return call("POST", path, body.dump()); }

  // The gateway stand-in's record of requests to `path`.
  nlohmann::json seen(const std::string& path) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& q : Requests(gateway)) {
      if (q["path"] == path) out.push_back(q);
    }
    return out;
  }
};

// Runs a script of testing/peers under node with `input` on its standard input; what it
// printed, as JSON (the test fails when it is not an object).
inline nlohmann::json runPeer(const std::string& script, const nlohmann::json& input) {
  auto text = base::fs::ReadFile(std::string(PEER_SCRIPTS_DIR) + "/" + script);
  EXPECT_TRUE(text);
  base::proc::Command node{.path = "node", .dir = PEERS_DIR};
  node.args = {"--input-type=module", "-e", text.value_or("")};
  node.input = base::proc::Input::kBytes;
  node.stdinBytes = input.dump();
  node.output = base::proc::Output::kCombined;
  auto run = base::proc::Run(base::Background(), node);
  EXPECT_TRUE(run.ok()) << run.output;
  nlohmann::json out = base::json::ParseLoose(run.output);
  EXPECT_TRUE(out.is_object()) << run.output;
  return out;
}

}  // namespace client::testing

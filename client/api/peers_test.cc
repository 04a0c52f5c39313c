// The npm `ollama` and `@anthropic-ai/sdk` clients, unchanged, against the routes and the
// real engine on the tiny model.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "client/api/api_rig_test.h"
#include "testing/test_model/real_llama.h"

namespace client {
namespace {

using nlohmann::json;
using testing::apiRig;
using testing::runPeer;

class PeersRealLlama : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::fs::Exists(std::string(PEERS_DIR) + "/node_modules/ollama"))
        << "run scripts/install-test-peers " << PEERS_DIR << "/..";
    testmodel::QuietThreads();
    const std::string server = testmodel::LlamaProgram("llama-server");
    ASSERT_FALSE(server.empty());
    rig = std::make_unique<apiRig>(server);
    ASSERT_FALSE(testmodel::MakeModel(rig->data() + "/models/tiny.gguf", 1024).empty());
  }
  std::unique_ptr<apiRig> rig;
};

TEST_F(PeersRealLlama, TheOllamaClient) {
  const json out = runPeer("ollama_peer.mjs", {{"host", rig->url}, {"key", "local-token"}, {"model", "tiny"}});
  EXPECT_EQ(out["load"], "load") << out.dump();
  EXPECT_EQ(out["chat"]["done"], true) << out.dump();
  EXPECT_TRUE(out["chat"]["content"].is_string()) << out.dump();
  EXPECT_EQ(out["stream"]["done"], true) << out.dump();
  EXPECT_TRUE(out["stream"]["done_reason"] == "stop" || out["stream"]["done_reason"] == "length") << out.dump();
  EXPECT_GT(out["stream"]["eval_count"].get<int64_t>(), 0) << out.dump();
  EXPECT_EQ(out["list"], json::array({"tiny"})) << out.dump();
  EXPECT_TRUE(out["show"].is_array() && !out["show"].empty()) << out.dump();
  EXPECT_EQ(out["ps"], json::array({"tiny"})) << out.dump();
  EXPECT_GT(out["embed"].get<int64_t>(), 0) << out.dump();
  EXPECT_EQ(out["copy"], "success") << out.dump();
  EXPECT_EQ(out["delete"], "success") << out.dump();
  EXPECT_EQ(out["after"], json::array({"tiny"})) << out.dump();
  EXPECT_EQ(out["unload"], "unload") << out.dump();
  EXPECT_TRUE(rig->runner->Loaded().empty());
}

TEST_F(PeersRealLlama, TheAnthropicClient) {
  const json out = runPeer("anthropic_peer.mjs", {{"base", rig->url}, {"key", "local-token"}, {"model", "tiny"}});
  EXPECT_EQ(out["create"]["type"], "text") << out.dump();
  EXPECT_GT(out["create"]["output_tokens"].get<int64_t>(), 0) << out.dump();
  ASSERT_TRUE(out["stream"]["events"].is_array()) << out.dump();
  EXPECT_EQ(out["stream"]["events"].front(), "message_start") << out.dump();
  EXPECT_EQ(out["stream"]["events"].back(), "message_stop") << out.dump();
  EXPECT_EQ(out["count"], (json{{"input_tokens", 5}})) << out.dump();
}

}  // namespace
}  // namespace client

// `connect --apply` against a running client: the page server over the real llama-server
// and the tiny model, holding its data folder as a client does, with the local API off.
// The npm clients, unchanged, then use what the apply wrote, with no restart between.
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/api/api_rig_test.h"
#include "client/system/folder_lock.h"
#include "client/test_support/page_server_rig.h"
#include "client/test_support/scoped_env.h"
#include "client/tools/connect.h"
#include "testing/test_model/real_llama.h"

namespace client {
namespace {

using nlohmann::json;

// Runs the connect command and the page server side by side over one data folder. The command
// works through cliStore, a second store on that folder, while the tests read the inherited
// `store`, so a setting seen there has reached the running client and not just the command's own
// copy.
class ConnectRealLlama : public testing::PageServer {
 protected:
  // An ASSERT_ that fails returns from this function alone. All of them stand before the runner is
  // made, so a failure leaves `runner` null, which TearDown allows for.
  void beforeHandler() override {
    testmodel::QuietThreads();
    const std::string server_ = testmodel::LlamaProgram("llama-server");
    ASSERT_FALSE(server_.empty());
    const std::string data = tmp.Path("data");
    ASSERT_TRUE(base::fs::MkdirAll(data + "/llama/cpu"));
    ASSERT_TRUE(base::fs::MkdirAll(data + "/models"));
    ASSERT_EQ(::symlink(server_.c_str(), (data + "/llama/cpu/llama-server").c_str()), 0);
    ASSERT_FALSE(testmodel::MakeModel(data + "/models/tiny.gguf", 1024).empty());
    runner = std::make_shared<LocalRunner>();
    runner->Dir = data;
    // Nothing creates this folder, so the runner is not pointed at an Ollama installation of the
    // computer running the test.
    runner->OllamaDir = tmp.Path("no-ollama");
    server->Local = runner;
  }
  void SetUp() override {
    // Checked before the server starts, so that missing npm packages end the test with the command
    // that installs them.
    ASSERT_TRUE(base::fs::Exists(std::string(PEERS_DIR) + "/node_modules/@anthropic-ai/sdk"))
        << "run scripts/install-test-peers " << PEERS_DIR << "/..";
    PageServer::SetUp();
    // A fatal failure inside PageServer::SetUp returns only from there; without this test the
    // lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    auto held = HoldFolder(tmp.Path("data"));
    // The call can succeed and still give a null pointer, so both are tested before the lock is
    // moved out.
    ASSERT_TRUE(held && *held);
    lock = std::move(*held);
    ASSERT_TRUE(lock->Record("http://127.0.0.1:" + port + "/"));
    // The command opens the folder's settings on its own, as the command-line process does.
    auto s = OpenStore(tmp.Path("data"), "https://gateway.tembra.net");
    ASSERT_TRUE(s);
    cliStore = std::move(*s);
    // The hook outlives the fixture, so TearDown has to clear it.
    connectLanLookup() = [](const base::Context&, const std::string&) -> base::Result<std::vector<std::string>> {
      return std::vector<std::string>{"127.0.0.1"};
    };
  }
  void TearDown() override {
    connectLanLookup() = nullptr;
    if (runner) runner->Stop();
  }

  int connect(std::vector<std::string> args) {
    std::ostringstream out, err;
    const int code = cliConnect(*cliStore, args, out, err);
    // The command must keep its error stream empty. EXPECT does not return, so the exit code still
    // reaches the caller.
    EXPECT_EQ(err.str(), "");
    return code;
  }
  // The written address, at the port this test's client listens on.
  std::string here(std::string written) {
    const std::string usual = ":" + std::string(kConnectPort);
    const size_t at = written.find(usual);
    EXPECT_NE(at, std::string::npos) << written;
    if (at != std::string::npos) written.replace(at, usual.size(), ":" + port);
    return written;
  }
  json readJSON(const std::string& rel) {
    // With exceptions off, a missing or malformed file gives a discarded value and not a parse
    // exception.
    return json::parse(base::fs::ReadFile(tmp.Path("home") + "/" + rel).value_or(""), nullptr, false);
  }

  // `tmp` belongs to the base class and so exists before this member, which puts HOME in place
  // before SetUp runs.
  testing::ScopedEnv homeEnv{"HOME", tmp.Path("home").c_str()};
  std::shared_ptr<LocalRunner> runner;
  std::unique_ptr<FolderLock> lock;
  std::unique_ptr<Store> cliStore;
};

TEST_F(ConnectRealLlama, TheAnthropicClientUsesWhatTheApplyWrote) {
  // The interface has to start off, or the check after the apply would prove nothing.
  ASSERT_FALSE(store->Get().LocalAPI);
  ASSERT_EQ(connect({"claude", "--apply"}), 0);
  EXPECT_TRUE(store->Get().LocalAPI) << "the running client switched it on";
  const json env = readJSON(".claude/settings.json")["env"];
  ASSERT_TRUE(env.is_object());
  EXPECT_EQ(env["ANTHROPIC_AUTH_TOKEN"], store->LocalToken());

  const json out = testing::runPeer("anthropic_peer.mjs", {{"base", here(env["ANTHROPIC_BASE_URL"])},
                                                           {"key", env["ANTHROPIC_AUTH_TOKEN"]},
                                                           {"model", "tiny"}});
  EXPECT_EQ(out["create"]["type"], "text") << out.dump();
  // Output tokens above zero show that the model produced an answer through the written address
  // and token.
  EXPECT_GT(out["create"]["output_tokens"].get<int64_t>(), 0) << out.dump();
}

// Takes address, key and model from the written entry, so a mistake in any of the three fails the
// chat or the model listing.
TEST_F(ConnectRealLlama, TheOpenAIClientUsesWhatTheContinueApplyWrote) {
  ASSERT_EQ(connect({"continue", "--apply", "--model", "tiny"}), 0);
  const json entry = readJSON(".continue/config.json")["models"][0];
  ASSERT_TRUE(entry.is_object());
  const json out =
      testing::runPeer("openai_peer.mjs", {{"base", here(entry["apiBase"])}, {"key", entry["apiKey"]}, {"model", entry["model"]}});
  ASSERT_FALSE(out.contains("error")) << out["error"];
  EXPECT_TRUE(out["chat"].is_string()) << out.dump();
  EXPECT_EQ(out["ids"][0], "tiny") << out.dump();
}

}  // namespace
}  // namespace client

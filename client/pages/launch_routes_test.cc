/*
 * These tests check what the launch page is shown and what a start request hands to the terminal.
 * The fixture gives the server a fixed list of local models and a terminal function that only
 * records its folder and arguments, so no window opens. The tests then change the environment, the
 * stored settings and the key, and compare the answers with the recorded calls. The last test puts
 * the real terminal function back to see its error reach the page.
 */
#include <gtest/gtest.h>

#include "base/fs.h"
#include "client/engines/local_runner.h"
#include "client/pages/launch.h"
#include "client/system/terminal.h"
#include "client/test_support/page_server_rig.h"
#include "client/test_support/scoped_env.h"

namespace client {
namespace {

using testing::Reply;
using testing::ScopedEnv;
using PageServer = testing::PageServer;

// Adds a home folder, local models and a recording terminal to the page server. The local API is
// still off, so a test that wants the local models has to switch it on.
class Launch : public PageServer {
 protected:
  void SetUp() override {
    // The base set-up comes first, since the lines below use its temporary folder and its server.
    PageServer::SetUp();
    ASSERT_TRUE(base::fs::MkdirAll(tmp.Path("home/work")));
    home = std::make_unique<ScopedEnv>("HOME", tmp.Path("home").c_str());
    auto local = std::make_shared<LocalRunner>();
    local->Dir = tmp.Path("data");
    local->Scan = [] {
      // One model for each rule of launchLocalNames: a plain one that is offered, one that shares
      // its name with a network model, and one of the engine that is skipped.
      return std::vector<LocalModel>{{.Name = "qwen3:8b", .File = "/nowhere/a.gguf", .SHA256 = "aa"},
                                     {.Name = "deepseek-v4.1", .File = "/nowhere/b.gguf", .SHA256 = "bb"},
                                     {.Name = "mlx-model", .File = "/nowhere/c", .SHA256 = "cc", .Engine = "mlx"}};
    };
    server->Local = local;
    server->openTerminal = [this](const std::string& dir, const std::vector<std::string>& args) -> base::Result<void> {
      opened.push_back({dir, args});
      return base::Ok();
    };
  }
  Reply start(const nlohmann::json& body) { return post("/api/launch", body); }

  std::unique_ptr<ScopedEnv> home;
  // One entry for each terminal asked for: the working folder, then the launcher's arguments.
  std::vector<std::pair<std::string, std::vector<std::string>>> opened;
};

TEST_F(Launch, TheViewListsToolsAndModels) {
  ASSERT_TRUE(base::fs::MkdirAll(tmp.Path("path")));
  ASSERT_TRUE(base::fs::MkdirAll(tmp.Path("npm/bin")));
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("path/claude"), "#!/bin/sh\n", 0755));
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("npm/bin/codex"), "#!/bin/sh\n", 0755));
  // Two near misses: opencode is a file without execute permission, and droid below is a folder.
  // Neither may count as found.
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("npm/bin/opencode"), "not runnable", 0644));
  ASSERT_TRUE(base::fs::MkdirAll(tmp.Path("npm/bin/droid")));
  // PATH is replaced as a whole, so that tools installed on the computer running the test cannot
  // change the result.
  ScopedEnv path("PATH", tmp.Path("path").c_str());
  ScopedEnv npm("NPM_CONFIG_PREFIX", tmp.Path("npm").c_str());
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("data/launch-claude.json"), R"({"model":"deepseek-v4.1-flash"})"));

  auto view = asJSON(get("/api/launch"));
  EXPECT_EQ(view["signed_in"], false);
  std::vector<std::string> found;
  for (const auto& t : view["tools"]) {
    if (t["found"] == true) found.push_back(t["id"]);
  }
  // claude is found through PATH and codex through the npm prefix, which shows both ways of the
  // search.
  EXPECT_EQ(found, (std::vector<std::string>{"claude", "codex"}));
  EXPECT_EQ(view["tools"][3]["name"], "Droid（Factory）");
  EXPECT_EQ(view["tools"][0]["install"], "npm install -g @anthropic-ai/claude-code");
  EXPECT_EQ(view["models"], nlohmann::json({"auto", "deepseek-v4.1", "deepseek-v4.1-flash"})) << "local API off";
  EXPECT_EQ(view["last"], "deepseek-v4.1-flash");
  EXPECT_EQ(view["home"], tmp.Path("home"));
  EXPECT_EQ(view["local_api"], false);

  ASSERT_TRUE(store->Update([](Config& c) { c.LocalAPI = true; }));
  view = asJSON(get("/api/launch"));
  EXPECT_EQ(view["models"], nlohmann::json({"auto", "deepseek-v4.1", "deepseek-v4.1-flash", "qwen3:8b"}))
      << "a local model named like a network model is listed once";
  EXPECT_EQ(view["local"], nlohmann::json({"qwen3:8b"}));
}

TEST_F(Launch, StartsTheLauncherForTheChosenModel) {
  // No "dir" is sent, and the answer is about signing in, not an unreadable request: a missing
  // folder field is allowed.
  Reply unsigned_ = start({{"tool", "claude"}, {"model", "auto"}});
  EXPECT_EQ(unsigned_.status, 409);
  EXPECT_EQ(message(unsigned_), "先登录");
  ASSERT_TRUE(store->Update([](Config& c) { c.LocalAPI = true; }));
  // A folder of blanks counts as none given, so the terminal opens in the home folder, as
  // opened[0] shows below.
  EXPECT_EQ(start({{"tool", "codex"}, {"model", "qwen3:8b"}, {"dir", "  "}}).status, 200) << "a local model needs no key";

  ASSERT_TRUE(store->SetKey("sk-user"));
  // The blanks around the path must be gone by the time the terminal gets it.
  Reply ok = start({{"tool", "claude"}, {"model", "auto"}, {"dir", " " + tmp.Path("home/work") + " "}});
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].first, tmp.Path("home"));
  EXPECT_EQ(opened[1].first, tmp.Path("home/work"));
  EXPECT_EQ(opened[1].second, (std::vector<std::string>{"-data", tmp.Path("data"), "launch", "claude", "--model", "auto",
                                                        "--yes", "--hold", "--via", "http://127.0.0.1:" + port}));

  struct Case {
    nlohmann::json body;
    int status;
    std::string message;
  };
  // The key is set and the local API is on by now, so each refusal comes from the tool, model or
  // folder itself.
  for (const Case& c : std::vector<Case>{
           {{{"tool", "vim"}, {"model", "auto"}}, 400, "不认识的工具"},
           {{{"tool", "claude"}, {"model", "gpt-9"}}, 400, "不认识的模型"},
           {{{"tool", "claude"}, {"model", "mlx-model"}}, 400, "不认识的模型"},
           {{{"tool", "claude"}, {"model", "auto"}, {"dir", "work"}}, 400, "工作文件夹不存在（要写完整路径）"},
           {{{"tool", "claude"}, {"model", "auto"}, {"dir", tmp.Path("home/none")}}, 400, "工作文件夹不存在（要写完整路径）"},
       }) {
    Reply r = start(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(message(r), c.message) << c.body.dump();
  }
  // Still the two starts from above: a refused request never reaches the terminal.
  EXPECT_EQ(opened.size(), 2u);
}

TEST_F(Launch, AMissingLauncherIsNamed) {
  server->openTerminal = openTerminalOS;  // this test program has no bin/tembra beside it
  ASSERT_TRUE(store->SetKey("sk-user"));
  Reply r = start({{"tool", "claude"}, {"model", "auto"}});
  EXPECT_EQ(r.status, 500);
  // The path is asked for rather than written out, because it depends on where the test program
  // lies.
  auto launcher = launcherPath();
  ASSERT_TRUE(launcher);
  EXPECT_EQ(message(r), "找不到终端命令 " + *launcher + "，请重新安装Tembra");
}

}  // namespace
}  // namespace client

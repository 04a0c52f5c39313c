// The opencode engine end to end: the real opencode in the task's gVisor cell, reaching
// the real llama-server only through the model proxy and the cell's socat relay.
#include <gtest/gtest.h>

#include <unistd.h>

#include <initializer_list>
#include <regex>
#include <string>
#include <vector>

#include "agent/cell/cell_testing.h"
#include "agent/cell/gvisor_cell.h"
#include "agent/loop/loop_rig_test.h"
#include "agent/loop/runner.h"
#include "agent/tools/cell_proxy.h"
#include "testing/test_model/real_llama.h"

namespace agent {
namespace {

using looprig::json;
using looprig::kCtx;

// The host's root is the sandbox's root, so the programs the cell image would hold are the
// host's own (socat); opencode comes from the pinned npm package, put first on the path.
struct onPath : Cell {
  onPath(std::shared_ptr<Cell> inner, std::string dir) : inner(std::move(inner)), dir(std::move(dir)) {}
  base::Result<ExecResult> Exec(const base::Context& ctx, const ExecRequest& req) override {
    ExecRequest r = req;
    r.Command = "PATH=" + dir + ":$PATH; export PATH; " + req.Command;
    return inner->Exec(ctx, r);
  }
  bool Network() const override { return false; }
  std::shared_ptr<Cell> inner;
  std::string dir;
};

TEST(OpenCodeEngine, RefusesBeforeAnythingRuns) {
  struct row {
    std::string name;
    bool proxy;
    std::optional<ModelOptions> options;
    json afterCheck;
    std::string text;
  };
  const std::vector<row> rows = {
      {"no proxy", false, std::nullopt, nullptr, "this host cannot run the opencode engine (no model proxy)"},
      {"bad model options", true, ModelOptions{.top_p = 0.01}, nullptr, "model_options: top_p 0.01 out of [0.05, 1]"},
      {"bad after-check", true, std::nullopt, {{"command", "true"}, {"timeout_sec", -1}},
       "after_check: timeout_sec -1 out of [0, 900]"},
  };
  for (const auto& c : rows) {
    looprig::Task t;
    t.manifest.tools = {"opencode"};
    t.manifest.model_options = c.options;
    if (!c.afterCheck.is_null()) t.manifest.after_check = *base::json::Raw::From(c.afterCheck.dump());
    Runner& r = t.fresh();
    if (c.proxy) {
      r.Proxy = std::make_shared<CellProxy>(CellProxy{.BaseURL = t.model.url + "/v1"});
      r.ProxyDir = t.dir.Path("model");
    }
    auto res = r.Run(kCtx);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->Text, c.text) << c.name;
    EXPECT_EQ(t.replayed().st.messages[2].content, "exit code -1\n" + c.text) << c.name;
    EXPECT_FALSE(base::fs::Exists(t.dir.Path("model"))) << c.name << ": the proxy never started";
    EXPECT_TRUE(t.model.requests().empty()) << c.name;
  }
}

// The cell's root below is this machine's own, where runsc makes the mount points it lacks;
// the ones a test made are taken away when it ends (rmdir takes only an empty folder).
struct HostMountPoints {
  explicit HostMountPoints(std::initializer_list<const char*> paths) {
    for (const char* p : paths) {
      if (!base::fs::Exists(p)) made.push_back(p);
    }
  }
  ~HostMountPoints() {
    for (auto it = made.rbegin(); it != made.rend(); ++it) (void)::rmdir(it->c_str());
  }
  std::vector<std::string> made;
};

// The tiny model's sampled answers end on their own; a greedy one may run to the proxy's
// 16,384-token bound, so the server samples, and its context is what the prompt needs.
TEST(OpenCodeEngine, RunsInTheGVisorCellBehindTheProxyThenTheAfterCheck) {
  if (auto trouble = cell_testing::runscTrouble()) GTEST_SKIP() << *trouble;
  HostMountPoints mountPoints{"/workspace", "/run/tembra-agent"};
  testmodel::QuietThreads();
  base::fs::TempDir models;
  const std::string model = testmodel::MakeModel(models.Path("big.gguf"), 32768);
  ASSERT_FALSE(model.empty());
  auto llama = testmodel::StartServer(model, {"-c", "16384", "-np", "1", "--jinja"});
  ASSERT_TRUE(llama) << llama.error().message();

  looprig::Task t;
  t.manifest.model = "tiny";
  t.manifest.tools = {"opencode"};
  t.manifest.max_steps = 4;
  t.manifest.after_check = *base::json::Raw::From(
      json{{"command", "test ! -S /run/tembra-agent/model.sock && echo the proxy is gone; exit 3"}}.dump());
  auto cell = std::make_shared<GVisorCell>();
  cell->RootFS = "/";
  cell->Workspace = t.workspace;
  cell->StateDir = t.dir.Path("state");
  cell->ModelDir = t.dir.Path("state/model");
  t.cell.reset();
  Runner& r = t.fresh();
  r.Cell = std::make_shared<onPath>(cell, std::string(PEERS_DIR) + "/node_modules/opencode-linux-x64/bin");
  r.Proxy = std::make_shared<CellProxy>(CellProxy{.BaseURL = llama->url + "/v1"});
  r.ProxyDir = cell->ModelDir;

  auto res = r.Run(kCtx);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->Status, "done");
  state st = t.replayed().st;
  ASSERT_GE(st.messages.size(), 3u);
  const std::string& tool = st.messages[2].content;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(tool, m, std::regex(R"(\n\n\(opencode: (\d+) model calls, (\d+) tokens, (\d+) model seconds, exit 0\)$)")))
      << tool;
  EXPECT_GE(std::stoi(m[1]), 1);
  EXPECT_GT(std::stoi(m[2]), 0);
  EXPECT_TRUE(tool.starts_with("exit code 0\n")) << "the after-check's exit does not replace opencode's";
  EXPECT_EQ(res->Tokens, std::stoi(m[2]));
  EXPECT_EQ(t.file("output/harness-check.txt"), "the proxy is gone\nrc=3\n");
  EXPECT_FALSE(base::fs::Exists(cell->ModelDir + "/model.sock"));
}

}  // namespace
}  // namespace agent

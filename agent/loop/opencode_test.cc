// The opencode engine end to end: the real opencode in the task's gVisor cell, reaching
// the real llama-server only through the model proxy and the cell's socat relay; and the
// stand-in opencode in a process cell, for the faults the real one cannot be made to show.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "agent/cell/cell_testing.h"
#include "agent/cell/gvisor_cell.h"
#include "agent/loop/loop_rig_test.h"
#include "agent/loop/runner.h"
#include "agent/tools/cell_proxy.h"
#include "agent/tools/opencode.h"
#include "base/fs.h"
#include "base/strings.h"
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
    auto res = inner->Exec(ctx, r);
    seen += "$ " + req.Command.substr(0, 120) + "\n" +
            (res ? res->Output + "\n(exit " + std::to_string(res->ExitCode) + (res->TimedOut ? ", timed out" : "") + ")"
                 : "error: " + res.error().message()) +
            "\n";
    return res;
  }
  bool Network() const override { return false; }
  std::shared_ptr<Cell> inner;
  std::string dir;
  std::string seen;  // every command's head and outcome, for a failure's message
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

// The cell's root below is this machine's own, and so are the mount points runsc makes in
// it when they are missing: every copy of this test running at the same time (another build
// tree's suite, say) shares them, and one copy taking them away while another's sandbox
// starts or runs loses that sandbox its "/workspace" or its proxy's folder. Each copy holds
// a shared lock on "/run" for as long as it runs; making the folders, and removing them,
// happens under an exclusive lock on "/", and only the last copy out, which alone can take
// "/run" exclusively, removes them. Only folders a copy made go, as the list in kMade says,
// which exists while a copy that made them runs.
struct HostMountPoints {
  static constexpr const char* kMade = "/run/tembra-test-mount-points";
  explicit HostMountPoints(std::initializer_list<const char*> paths)
      : setup(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), users(::open("/run", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (setup < 0 || users < 0) return;
    (void)::flock(setup, LOCK_EX);
    (void)::flock(users, LOCK_SH);  // never waits: the one holding it exclusively holds "/" too
    std::string made = base::fs::ReadFile(kMade).value_or("");
    for (const char* p : paths) {
      if (!base::fs::Exists(p) && ::mkdir(p, 0755) == 0) made += std::string(p) + "\n";
    }
    if (!made.empty()) (void)base::fs::WriteAtomic(kMade, made, 0644);
    (void)::flock(setup, LOCK_UN);
  }
  ~HostMountPoints() {
    if (setup >= 0 && users >= 0) {
      (void)::flock(users, LOCK_UN);
      (void)::flock(setup, LOCK_EX);
      if (::flock(users, LOCK_EX | LOCK_NB) == 0) {
        const std::string made = base::fs::ReadFile(kMade).value_or("");
        const auto folders = base::Split(made, "\n");
        for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
          if (!it->empty()) (void)::rmdir(std::string(*it).c_str());  // rmdir takes only an empty folder
        }
        (void)::unlink(kMade);
      }
    }
    if (users >= 0) ::close(users);
    if (setup >= 0) ::close(setup);
  }
  HostMountPoints(const HostMountPoints&) = delete;
  HostMountPoints& operator=(const HostMountPoints&) = delete;
  int setup;
  int users;
};

// The sandbox's root is this machine's, but its /tmp is a fresh one of its own, and the tree
// with its npm opencode may lie under this machine's /tmp. The program is linked (copied
// when /var/tmp is another file system) into a folder of /var/tmp, which the sandbox sees.
struct OutsideTmp {
  explicit OutsideTmp(const std::string& program) {
    std::string tmpl = "/var/tmp/tembra-opencode-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      trouble = "mkdtemp " + tmpl + ": " + std::strerror(errno);
      return;
    }
    dir = tmpl;
    const std::string copy = dir + "/opencode";
    std::error_code ec;
    std::filesystem::create_hard_link(program, copy, ec);
    if (ec) std::filesystem::copy_file(program, copy, ec);
    if (ec) trouble = "placing " + program + " in " + dir + ": " + ec.message();
  }
  ~OutsideTmp() {
    if (!dir.empty()) (void)base::fs::RemoveAll(dir);
  }
  std::string dir;
  std::string trouble;
};

// The tiny model's sampled answers end on their own; a greedy one may run to the proxy's
// 16,384-token bound, so the server samples, and its context is what the prompt needs.
TEST(OpenCodeEngine, RunsInTheGVisorCellBehindTheProxyThenTheAfterCheck) {
  if (auto trouble = cell_testing::runscTrouble()) GTEST_SKIP() << *trouble;
  const OutsideTmp opencode(std::string(PEERS_DIR) + "/node_modules/opencode-linux-x64/bin/opencode");
  ASSERT_EQ(opencode.trouble, "");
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
  auto onpath = std::make_shared<onPath>(cell, opencode.dir);
  r.Cell = onpath;
  r.Proxy = std::make_shared<CellProxy>(CellProxy{.BaseURL = llama->url + "/v1"});
  r.ProxyDir = cell->ModelDir;

  auto res = r.Run(kCtx);
  SCOPED_TRACE("the cell ran:\n" + onpath->seen);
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

// The folders of the files that the sanitizers' options name (their reports' log_path,
// their suppressions), which a sanitized stand-in must still reach from inside a cell:
// its runtime ends the program at once when it cannot read a suppressions file, and a
// report it cannot write is lost. The tree, and these with it, can lie under /tmp.
std::vector<std::string> sanitizerFolders() {
  std::vector<std::string> folders;
  const std::regex named("(?:^|:)(?:log_path|suppressions)=([^:]+)");
  for (const char* var : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* options = std::getenv(var);
    const std::string text = options != nullptr ? options : "";
    for (std::sregex_iterator it(text.begin(), text.end(), named), end; it != end; ++it) {
      const std::string folder = std::filesystem::path((*it)[1].str()).parent_path().string();
      if (base::fs::Exists(folder) && std::find(folders.begin(), folders.end(), folder) == folders.end()) {
        folders.push_back(folder);
      }
    }
  }
  return folders;
}

// A process cell with what the engine's command expects of the task's cell: a loopback of
// its own for the relay's port 4000, the proxy's folder at "/run/tembra-agent", a /proc and
// a /tmp of its own and the stand-in as "opencode" on the path (a copy: the tree can lie
// under the /tmp that the cell covers, so the workspace and the sanitizers' folders are
// bound back through it). Everything the command leaves running (the relay) ends with
// it, as it does when a sandbox goes. The namespaces are those of a user namespace of its
// own, so no root is needed.
//
// The /proc is the pid namespace's own: with the host's, a process's own pid names
// another's entries there, and the leak checker of a sanitized stand-in, which lists its
// threads under /proc/<pid>/task to stop them, cannot. A host that refuses a second /proc
// (a container that masks parts of its own) keeps the host's.
struct privateCell : Cell {
  privateCell(std::string dir, std::string proxyDir) : inner(std::move(dir)), proxyDir(std::move(proxyDir)) {}
  base::Result<ExecResult> Exec(const base::Context& ctx, const ExecRequest& req) override {
    static const std::string setup =
        "set -e; ip link set lo up; mount -t proc proc /proc 2>/dev/null || true; mount -t tmpfs tmpfs /run; "
        "mkdir -p /run/tembra-agent /run/bin; mount --bind \"$1\" /run/tembra-agent; "
        "cp \"$2\" /run/bin/opencode; run=$3; shift 3; W=$PWD; "
        "n=0; for d in \"$W\" \"$@\"; do n=$((n+1)); mkdir -p /run/keep/$n; mount --bind \"$d\" /run/keep/$n; done; "
        "mount -t tmpfs tmpfs /tmp; "
        "n=0; for d in \"$W\" \"$@\"; do n=$((n+1)); mkdir -p \"$d\"; mount --bind /run/keep/$n \"$d\"; done; cd \"$W\"; "
        "PATH=/run/bin:$PATH; export PATH; set +e; exec sh -c \"$run\"";
    static const std::vector<std::string> kept = sanitizerFolders();
    ExecRequest r = req;
    r.Command = "exec unshare --user --map-root-user --net --mount --pid --fork --kill-child -- sh -c " + Q(setup) +
                " sh " + Q(proxyDir) + " " + Q(OPENCODE_STANDIN) + " " + Q(req.Command);
    for (const auto& folder : kept) r.Command += " " + Q(folder);
    return inner.Exec(ctx, r);
  }
  bool Network() const override { return false; }
  ProcessCell inner;
  std::string proxyDir;
};

// Why this host cannot give a command those namespaces, or nothing when it can.
std::optional<std::string> namespaceTrouble() {
  static const std::optional<std::string> trouble = []() -> std::optional<std::string> {
    base::fs::TempDir d;
    privateCell c(d.path(), d.path());
    auto r = c.Exec(kCtx, {.Command = "socat -V >/dev/null && echo ok", .Timeout = base::kSecond * 30});
    if (r && r->ExitCode == 0 && r->Output == "ok\n") return std::nullopt;
    return "no private namespaces or no socat here: " + (r ? r->Output : r.error().message());
  }();
  return trouble;
}

// A streamed chat answer of one piece and its usage line, as the gateway sends it.
std::string streamed(const std::string& text, int total) {
  return "data: " + json{{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}.dump() + "\n\n" +
         "data: " + json{{"choices", json::array()}, {"usage", {{"total_tokens", total}}}}.dump() + "\n\n" +
         "data: [DONE]\n\n";
}

struct standinTask {
  standinTask() {
    t.manifest.tools = {"opencode"};
    t.cell.reset();
  }
  Runner& runner() {
    Runner& r = t.fresh();
    if (!cell) cell = std::make_shared<privateCell>(t.workspace, proxyDir);
    r.Cell = cell;
    r.Proxy = std::make_shared<CellProxy>(CellProxy{.BaseURL = t.model.url + "/v1", .Key = "k"});
    r.ProxyDir = proxyDir;
    return r;
  }
  void answer(const std::string& text, int total, int64_t delayMS = 0) {
    base::http::Client http;
    json s = {{"path", "/v1/chat/completions"}, {"action", "stream"}, {"body", streamed(text, total)},
              {"delay_ms", delayMS}};
    auto r = http.Post(kCtx, t.model.url + "/standin/script", "application/json", s.dump());
    ASSERT_TRUE(r && r->status() == 200);
  }
  // The engine's tool message as the journal keeps it.
  std::string toolMessage() {
    state st = t.replayed().st;
    return st.messages.size() >= 3 ? st.messages[2].content : "<no tool message>";
  }

  looprig::Task t;
  std::string proxyDir = t.dir.Path("state/model");
  std::shared_ptr<Cell> cell;
};

// opencode's own outcomes are the tool's result: its exit code, a time-out, and what it
// printed, with the tail of its error log when it failed.
TEST(OpenCodeEngine, StandinOutcomesBecomeTheSummary) {
  if (auto trouble = namespaceTrouble()) GTEST_SKIP() << *trouble;
  struct row {
    std::string name;
    std::string task;
    std::vector<std::pair<std::string, int>> answers;  // streamed by the gateway in turn
    int64_t maxSteps = 0;
    int64_t timeoutSec = 0;
    std::string toolMessage;  // the whole message, the model seconds written as S
    std::vector<std::string> holds, lacks;
    size_t upstream;  // chats the gateway saw
    int64_t delayMS = 0;  // before each answer
  };
  const std::vector<row> rows = {
      {"two calls, the last text is the answer", "standin:calls=2", {{"first", 5}, {"second", 7}}, 0, 0,
       "exit code 0\nsecond\n\n(opencode: 2 model calls, 12 tokens, S model seconds, exit 0)", {}, {}, 2},
      {"a failure brings its whole short log", "standin:calls=0 standin:exit=3 standin:stderr=100", {}, 0, 0, "",
       {"exit code 3\n{\"part\":", "log line 1\n", "end of the log\n\n\n(opencode: 0 model calls, 0 tokens, 0 model seconds, exit 3)"}, {}, 0},
      {"a long log is cut to its tail, the result to its head", "standin:calls=0 standin:exit=3 standin:stderr=5000", {}, 0, 0, "",
       {"exit code 3\n", "log line ", "...\n\n(opencode: 0 model calls, 0 tokens, 0 model seconds, exit 3)"},
       {"log line 1\n", "end of the log"}, 0},
      {"the model's refusal ends opencode with 1", "standin:calls=3", {{"first", 5}, {"second", 7}}, 2, 0,
       "exit code 1\nsecond\n\n(opencode: 2 model calls, 12 tokens, S model seconds, exit 1)", {}, {}, 2},
      {"a time-out", "standin:sleep", {}, 0, 1, "",
       {"timed out\nexit code -1\n", "(opencode: 0 model calls, 0 tokens, 0 model seconds, exit -1)"}, {}, 0},
      {"no output at all", "standin:silent", {}, 0, 0,
       "exit code 0\n\n\n(opencode: 0 model calls, 0 tokens, S model seconds, exit 0)", {}, {}, 0},
      // The time-out has to fall after the model was asked: before that lie the cell's
      // namespaces, the relay, the program's start and the request through the relay and
      // the proxy, which took over 5 s on two cores shared by six tests. The answer comes
      // long after.
      {"a time-out while the model answers", "standin:calls=1", {{"late", 5}}, 0, 20,
       "", {"timed out\nexit code -1\n{\"part\":{\"type\":\"step-start\"}", "(opencode: 1 model calls, 0 tokens, "}, {"late"}, 1,
       600000},
  };
  for (const auto& c : rows) {
    standinTask s;
    s.t.manifest.task = c.task;
    s.t.manifest.max_steps = c.maxSteps;
    s.t.manifest.tool_timeout_sec = c.timeoutSec;
    for (const auto& [text, total] : c.answers) s.answer(text, total, c.delayMS);
    Runner& r = s.runner();
    s.t.checkReplayAtEveryPoint();
    auto res = r.Run(kCtx);
    ASSERT_TRUE(res) << c.name << ": " << res.error().message();
    EXPECT_EQ(res->Status, "done") << c.name;
    const std::string tool = s.toolMessage();
    if (!c.toolMessage.empty()) {
      EXPECT_EQ(std::regex_replace(tool, std::regex(R"(tokens, \d+ model seconds)"), "tokens, S model seconds"),
                c.toolMessage)
          << c.name;
    }
    for (const auto& h : c.holds) EXPECT_NE(tool.find(h), std::string::npos) << c.name << ": no " << h << " in\n" << tool;
    for (const auto& l : c.lacks) EXPECT_EQ(tool.find(l), std::string::npos) << c.name << ": " << l << " in\n" << tool;
    const Reply final = openCodeFinal(tool);
    EXPECT_EQ(res->Text, final.message.content) << c.name;
    EXPECT_EQ(res->Tokens, final.usage.total_tokens) << c.name;
    EXPECT_EQ(res->ModelSeconds, openCodeSeconds(tool)) << c.name;
    EXPECT_GE(s.t.points.size(), 4u) << c.name;
    const auto sent = s.t.model.requests();
    EXPECT_EQ(sent.size(), c.upstream) << c.name;
    for (const auto& body : sent) EXPECT_EQ(body["model"], "m1") << c.name << ": the run's model goes upstream";
    EXPECT_FALSE(base::fs::Exists(s.proxyDir + "/model.sock")) << c.name << ": the proxy was stopped";
  }
}

// The model's answer to the cell is what opencode printed of it: a gateway failure comes
// back to it through the proxy, and its error log into the result.
TEST(OpenCodeEngine, StandinSeesTheGatewayFailure) {
  if (auto trouble = namespaceTrouble()) GTEST_SKIP() << *trouble;
  standinTask s;
  s.t.manifest.task = "standin:calls=1";
  s.t.model.script(503, json{{"error", {{"message", "the pool is drained"}}}});
  auto res = s.runner().Run(kCtx);
  ASSERT_TRUE(res) << res.error().message();
  const std::string tool = s.toolMessage();
  EXPECT_TRUE(tool.starts_with("exit code 1\n")) << tool;
  EXPECT_NE(tool.find("opencode: the provider answered 503: {\"error\":{\"message\":\"the pool is drained\"}}"),
            std::string::npos)
      << tool;
  EXPECT_TRUE(tool.ends_with("(opencode: 1 model calls, 0 tokens, 0 model seconds, exit 1)")) << tool;
}

// An after-check runs after every outcome of the engine, a time-out too, in the same cell.
TEST(OpenCodeEngine, AfterCheckRunsAfterATimeOut) {
  if (auto trouble = namespaceTrouble()) GTEST_SKIP() << *trouble;
  standinTask s;
  s.t.manifest.task = "standin:sleep";
  s.t.manifest.tool_timeout_sec = 1;
  s.t.manifest.after_check = *base::json::Raw::From(
      json{{"command", "test -S /run/tembra-agent/model.sock || echo no proxy; exit 4"}}.dump());
  auto res = s.runner().Run(kCtx);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_TRUE(s.toolMessage().starts_with("timed out\nexit code -1\n")) << s.toolMessage();
  EXPECT_EQ(s.t.file("output/harness-check.txt"), "no proxy\nrc=4\n");
}

// What keeps the engine from running at all ends the step with an error, after the intent
// and before any tool entry; the proxy never outlives it. The cell has no network, so the
// resumed task runs the engine again on the restored workspace.
TEST(OpenCodeEngine, FailuresOfTheProxyAndTheCellEndTheStep) {
  if (auto trouble = namespaceTrouble()) GTEST_SKIP() << *trouble;
  struct row {
    std::string name;
    std::function<void(standinTask&)> spoil, mend;
    std::string prefix;
  };
  const std::vector<row> rows = {
      {"the proxy's folder cannot be made",
       [](standinTask& s) { ASSERT_TRUE(base::fs::WriteAtomic(s.t.dir.Path("state"), "a file")); },
       [](standinTask& s) { ASSERT_TRUE(base::fs::RemoveAll(s.t.dir.Path("state"))); }, "the model proxy: "},
      {"the cell cannot start the command",
       [](standinTask& s) { s.cell = std::make_shared<privateCell>(s.t.dir.Path("gone"), s.proxyDir); },
       [](standinTask& s) { s.cell.reset(); }, "the cell: chdir "},
  };
  for (const auto& c : rows) {
    standinTask s;
    s.t.manifest.task = "standin:calls=1";
    c.spoil(s);
    auto res = s.runner().Run(kCtx);
    ASSERT_FALSE(res) << c.name;
    EXPECT_TRUE(res.error().message().starts_with(c.prefix)) << c.name << ": " << res.error().message();
    const auto kinds = s.t.kinds();
    ASSERT_FALSE(kinds.empty()) << c.name;
    EXPECT_EQ(kinds.back(), "intent") << c.name;
    EXPECT_TRUE(s.t.model.requests().empty()) << c.name;
    EXPECT_FALSE(base::fs::Exists(s.proxyDir + "/model.sock")) << c.name;

    c.mend(s);
    s.answer("again", 5);
    auto resumed = s.runner().Run(kCtx);
    ASSERT_TRUE(resumed) << c.name << ": " << resumed.error().message();
    EXPECT_EQ(resumed->Status, "done") << c.name;
    EXPECT_EQ(resumed->Text, "again") << c.name;
    EXPECT_EQ(s.t.model.requests().size(), 1u) << c.name;
  }
}

// The after-check's cell failing is an error of its own, once the engine has ended.
TEST(OpenCodeEngine, TheAfterChecksCellFailing) {
  if (auto trouble = namespaceTrouble()) GTEST_SKIP() << *trouble;
  standinTask s;
  s.t.manifest.task = "standin:calls=0";
  s.t.manifest.after_check = *base::json::Raw::From(json{{"command", "touch checking; sleep 600"}}.dump());
  auto [ctx, cancel] = base::WithCancel(kCtx);
  std::atomic<bool> done = false;
  std::thread stopper([&, cancel = cancel] {
    while (!done && !base::fs::Exists(s.t.workspace + "/checking")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
  });
  auto res = s.runner().Run(ctx);
  done = true;
  stopper.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "the cell (after check): context canceled");
  EXPECT_EQ(s.t.kinds().back(), "intent");
}

}  // namespace
}  // namespace agent

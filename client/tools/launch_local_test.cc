// Launches on a model of this computer through a running page server over the real
// llama-server, the menus and "--hold" in a pseudo-terminal, and the whole road from the
// page's launch button through the launcher and the core.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/proc.h"
#include "client/api/router.h"
#include "client/engines/local_runner.h"
#include "client/system/folder_lock.h"
#include "client/test_support/gateway_test_support.h"
#include "client/test_support/page_server_rig.h"
#include "client/tools/launch.h"
#include "client/tools/launch_test_rig.h"
#include "testing/test_model/real_llama.h"

namespace client {
namespace {

using nlohmann::json;
using testing::LaunchRig;
using testing::Launched;
using testing::envOf;
using testing::words;


// Exercises launches on local and network models, from the small helpers up to whole runs in a
// pseudo-terminal. The plain tests check computed values and a launch with no client present. The
// fixture then plays the running client: it holds the data folder's lock, records its address
// there and serves a tiny model, so that launched commands find it as they would in use. A rig
// records how a tool was started, with its words, environment and the answer it received, and the
// tests compare these records with what the helpers should have produced.
struct Screen {
  // Stays -1 when no process could be started, and is -1 again when the program was ended by a
  // signal.
  int code = -1;
  std::string text;
};

// Runs the program on a new pseudo-terminal in `dir`, typing each answer once the screen
// shows its cue (in order), and reads the screen until the program ends.
Screen onTerminal(const std::string& program, const std::vector<std::string>& args, const std::string& dir,
                  const std::vector<std::pair<std::string, std::string>>& cues) {
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  // These pointers lead into the strings of `all`, so that vector must not change between here and
  // the exec.
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  int master = -1;
  // The child gets the new terminal as its controlling terminal and as its standard input, output
  // and error, so its standard input passes the character-device test in isTerminal.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    // The child leaves through _exit, which skips the exit handlers and stream buffers copied from
    // the test process. 126 means the folder could not be entered, 127 that the program could not
    // be run.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  Screen s;
  if (pid < 0) return s;
  // `next` is the cue being waited for and `from` is the end of the last one matched, so text that
  // has answered one cue can't answer the next.
  size_t next = 0, from = 0;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // A bound for a broken run only, so a failing test ends instead of hanging.
    if (::poll(&p, 1, 300000) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once every holder of the terminal's other end has closed it
    s.text.append(buf, size_t(n));
    // The search runs over the text gathered so far, so a cue split between two reads is still
    // found. It loops because one read can also bring several cues.
    while (next < cues.size()) {
      const size_t at = s.text.find(cues[next].first, from);
      if (at == std::string::npos) break;
      from = at + cues[next].first.size();
      (void)!::write(master, cues[next].second.data(), cues[next].second.size());
      ++next;
    }
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A normal exit gives the program's own code; an end by signal has none and is reported as -1.
  s.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return s;
}

TEST(LaunchLocal, WindowsEnvironmentAndWords) {
  base::fs::TempDir tmp;
  const std::string big = testmodel::MakeModel(tmp.Path("big.gguf"), 131072);
  const std::string small = testmodel::MakeModel(tmp.Path("small.gguf"), 4096);
  ASSERT_FALSE(big.empty());
  // Begins with the format's four letters but has no valid header after them, so it reaches the
  // fallback through a failed read of an existing file.
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("broken.gguf"), "GGUF but not really"));
  // The four files cover the cap, a length below it, an unreadable header and a missing file. The
  // last two share the fallback of 32768.
  EXPECT_EQ(localWindow({.Name = "a", .File = big}), 65536);
  EXPECT_EQ(localWindow({.Name = "b", .File = small}), 4096);
  EXPECT_EQ(localWindow({.Name = "c", .File = tmp.Path("broken.gguf")}), 32768);
  EXPECT_EQ(localWindow({.Name = "d", .File = tmp.Path("none.gguf")}), 32768);
  EXPECT_EQ(localWindow({.Name = "e", .Engine = "mlx"}), 131072);
  EXPECT_EQ(localWay({.Name = "a"}), "Tembra应用里的 llama.cpp");

  const auto env = localClaudeEnv("http://127.0.0.1:9", "tok", "local/m", 65536);
  // Eleven entries come from claudeEnv and one is the timeout. 65536 is below 120000, so no
  // compaction entry is added.
  ASSERT_EQ(env.size(), 12u);
  EXPECT_EQ(env[3], "ANTHROPIC_MODEL=local/m");
  // Positions 4 to 7 are the Opus, Sonnet, Haiku and small-fast roles, which a local launch points
  // at the same model.
  for (size_t i = 4; i < 8; ++i) EXPECT_TRUE(env[i].ends_with("=local/m")) << env[i];
  EXPECT_EQ(env[10], "CLAUDE_CODE_MAX_CONTEXT_TOKENS=65536");
  EXPECT_EQ(env.back(), "API_TIMEOUT_MS=1800000");
  const auto wide = localClaudeEnv("b", "k", "m", 131072);
  // 131072 * 3 / 4 is 98304. The entry takes position 11 and pushes the timeout to the end, which
  // is why the timeout is looked up with back().
  EXPECT_EQ(wide[11], "CLAUDE_CODE_AUTO_COMPACT_WINDOW=100000") << "three quarters is below the floor";
  EXPECT_EQ(localClaudeEnv("b", "k", "m", 200000)[11], "CLAUDE_CODE_AUTO_COMPACT_WINDOW=150000");
  EXPECT_EQ(localClaudeEnv("b", "k", "m", 200000).back(), "API_TIMEOUT_MS=1800000");

  const std::vector<std::string> head = {"--model", "n", "--settings", "p"};
  struct Case {
    std::vector<std::string> words;
    bool added;
  };
  // The last row is a near miss: it starts like the option but is neither equal to it nor followed
  // by "=", so the default mode is still put in front of it.
  for (const Case& c : std::vector<Case>{{{}, true},
                                         {{"--continue"}, true},
                                         {{"--dangerously-skip-permissions"}, false},
                                         {{"--permission-mode=plan"}, false},
                                         {{"--permission-mode", "plan"}, false},
                                         {{"--permission-modes"}, true}}) {
    std::vector<std::string> want = head;
    if (c.added) want.insert(want.end(), {"--permission-mode", "acceptEdits"});
    want.insert(want.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(localClaudeArgs("n", "p", c.words), want) << (c.words.empty() ? "none" : c.words[0]);
  }
}

TEST(LaunchLocal, ModelsOfThisComputerWithoutAClient) {
  LaunchRig f;
  // The factory is shared by the whole process, so it is kept here and put back at the end for the
  // tests that follow.
  cliRunnerFunc saved = cliRunner();
  cliRunner() = [](Store& s) {
    auto r = std::make_unique<LocalRunner>();
    r->Dir = s.Dir();
    // A fixed list replaces the search of the disk. The paths do not exist, which does no harm
    // here: resolveLocal refuses the launch before localWindow would open a file.
    r->Scan = [] {
      return std::vector<LocalModel>{{.Name = "tiny", .File = "/nowhere/t.gguf"},
                                     {.Name = "apple", .Engine = "mlx"},
                                     {.Name = "auto", .File = "/nowhere/a.gguf"}};
    };
    return r;
  };
  auto store = OpenStore(f.data(), "https://gateway.tembra.net");
  ASSERT_TRUE(store);
  // With or without the prefix and in any letter case, the result carries the model's stored
  // spelling, which later goes into the route and the messages.
  for (const char* name : {"tiny", "local/tiny", "LOCAL/Tiny", "TINY"}) {
    auto m = localLaunchModel(**store, name);
    ASSERT_TRUE(m) << name;
    EXPECT_EQ(m->Name, "tiny");
  }
  EXPECT_FALSE(localLaunchModel(**store, ""));
  EXPECT_FALSE(localLaunchModel(**store, "apple")) << "the MLX engine is off in this build";
  EXPECT_TRUE(localLaunchNames(**store).empty()) << "no running client";

  // With the switch on and a token made, the missing client is the one thing left that can stop
  // the launch below.
  ASSERT_TRUE((*store)->Update([](Config& c) { c.LocalAPI = true; }));
  ASSERT_TRUE((*store)->NewLocalToken());
  Launched r = f.run({"claude", "--yes", "--model", "tiny"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "本机模型 tiny 由Tembra应用运行：先打开Tembra（设置里开着“本机接口”），再运行这条命令。\n");
  // No start was recorded, so the refusal came before the tool ran.
  EXPECT_TRUE(f.starts("claude").empty());

  // "auto" is the network's choice even when a model of this computer has that name.
  Launched net = f.run({"claude", "--yes", "--model", "auto"});
  EXPECT_EQ(net.code, 1);
  EXPECT_EQ(net.err,
            "客户端没有在运行（或本机接口没开），改为直接连网关。\n"
            "还没有登录。先打开Tembra注册或登录，或者 echo 你的API密钥 | tembra login。\n");

  // The pasted key line reads the token from its file.
  const std::string line = keyLine(**store, false);
  EXPECT_EQ(line, "export TEMBRA_API_KEY=\"$(cat '" + f.data() + "/local-api.token')\"");
  // A real shell evaluates the line, which tests its quoting as well as its text. PATH is given so
  // that the shell can find cat.
  auto echoed = base::proc::Run(base::Background(), {.path = "/bin/sh",
                                                     .args = {"-c", line + "; printf %s \"$TEMBRA_API_KEY\""},
                                                     .extraEnv = {"PATH=/usr/bin:/bin"}});
  EXPECT_EQ(echoed.output, (*store)->LocalToken());
  cliRunner() = saved;
}

// A page server over the real llama-server on the tiny model, holding the data folder as a
// running client does, with the local API on.
class LaunchThroughClient : public testing::PageServer {
 protected:
  void SetUp() override {
    PageServer::SetUp();
    rig = std::make_unique<LaunchRig>();
    // Points the launched commands at the server's data folder, so both sides work on the same
    // settings, token and lock.
    rig->folder = tmp.Path("data");
    testmodel::QuietThreads();
    const std::string llama = testmodel::LlamaProgram("llama-server");
    ASSERT_FALSE(llama.empty());
    ASSERT_TRUE(base::fs::MkdirAll(tmp.Path("data/models")));
    // The length of 1024 written here is the context that the launches below must report.
    ASSERT_FALSE(testmodel::MakeModel(tmp.Path("data/models/tiny.gguf"), 1024).empty());
    auto local = std::make_shared<LocalRunner>();
    local->Dir = tmp.Path("data");
    // A folder that nothing here creates, which keeps models installed on the test machine out of
    // the list.
    local->OllamaDir = tmp.Path("data/no-ollama");
    local->Server = [llama](const base::Context&) -> base::Result<std::string> { return llama; };
    // The page server and the router below share this one runner, so they see the same models and
    // engine.
    server->Local = local;
    // The model routes are made over the runner, as the start-up wires it before listening.
    server->router = std::make_shared<Router>(*store, server->platform, local);
    handler = server->Handler(port);
    ASSERT_TRUE(store->Update([](Config& c) { c.LocalAPI = true; }));
    auto token = store->NewLocalToken();
    ASSERT_TRUE(token);
    token_ = *token;
    // Holding the folder and recording an address is what lets the launches take this process for
    // the running client. Without it they would refuse local models.
    auto held = HoldFolder(tmp.Path("data"));
    ASSERT_TRUE(held && *held);
    lock = std::move(*held);
    // Recorded with a closing slash, while the tests expect the tools to get the address without
    // one, as base() returns it.
    ASSERT_TRUE(lock->Record("http://127.0.0.1:" + port + "/"));
  }
  void TearDown() override {
    rig.reset();
    lock.reset();
  }
  std::string base() { return "http://127.0.0.1:" + port; }

  std::unique_ptr<LaunchRig> rig;
  std::unique_ptr<FolderLock> lock;
  std::string token_;
};

TEST_F(LaunchThroughClient, ClaudeAndCodexReachTheLocalEngine) {
  // The list was empty in the test without a client; here the held folder and the local API switch
  // let the model in.
  EXPECT_EQ(localLaunchNames(*store), std::vector<std::string>{"tiny"});
  Launched r = rig->run({"claude", "--yes", "--model", "tiny"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "用本机模型 tiny 启动 Claude Code（Tembra应用里的 llama.cpp）\n");
  json start = rig->last("claude");
  const std::string picker = tmp.Path("data/claude-launch-settings.json");
  EXPECT_EQ(words(start), (std::vector<std::string>{"--model", "local/tiny", "--settings", picker, "--permission-mode", "acceptEdits"}));
  EXPECT_EQ(envOf(start, "ANTHROPIC_BASE_URL"), base());
  EXPECT_EQ(envOf(start, "ANTHROPIC_AUTH_TOKEN"), token_);
  for (const char* role : {"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL",
                           "ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_SMALL_FAST_MODEL"}) {
    EXPECT_EQ(envOf(start, role), "local/tiny") << role;
  }
  // The length from the model file passes through localWindow unchanged, and being under 120000 it
  // also leaves the compaction entry unset.
  EXPECT_EQ(envOf(start, "CLAUDE_CODE_MAX_CONTEXT_TOKENS"), "1024");
  EXPECT_EQ(envOf(start, "CLAUDE_CODE_AUTO_COMPACT_WINDOW"), "<unset>");
  EXPECT_EQ(envOf(start, "API_TIMEOUT_MS"), "1800000");
  EXPECT_EQ(start["answer"]["type"], "text") << "the real engine answered through the page server: " << start.dump();
  EXPECT_EQ(json::parse(*base::fs::ReadFile(picker))["modelPicker"]["options"],
            json::parse(R"([{"model":"local/tiny","label":"local/tiny"}])"));
  // The remembered choice is the plain name, although the tool itself was given "local/tiny".
  EXPECT_EQ(*base::fs::ReadFile(tmp.Path("data/launch-claude.json")), R"({"model":"tiny","claude":"tiny"})");

  // Words after "--" belong to the tool. A mode among them takes the place of the acceptEdits
  // default instead of following it.
  Launched plan = rig->run({"claude", "--yes", "--model", "tiny", "--", "--permission-mode=plan"});
  ASSERT_EQ(plan.code, 0) << plan.err;
  EXPECT_EQ(words(rig->last("claude")), (std::vector<std::string>{"--model", "local/tiny", "--settings", picker, "--permission-mode=plan"}));

  // Typed in another letter case, yet the messages and the tool's words below use the stored name.
  Launched codex = rig->run({"codex", "--model", "LOCAL/Tiny"});
  ASSERT_EQ(codex.code, 0) << codex.err;
  EXPECT_EQ(codex.err, "本机模型 tiny（Tembra应用里的 llama.cpp）\n用 local/tiny 启动 Codex（经本机 " + base() + "，上下文 1024）\n");
  start = rig->last("codex");
  EXPECT_EQ(words(start), codexArgs(base(), "local/tiny", 1024));
  EXPECT_EQ(envOf(start, "TEMBRA_API_KEY"), token_);
  EXPECT_EQ(start["answer"]["status"], "completed") << start.dump();

  Launched open = rig->run({"opencode", "--config", "--model", "tiny"});
  ASSERT_EQ(open.code, 0) << open.err;
  // The output limit is the constant for local models and does not shrink with the window, so it
  // can be larger than the context of this tiny model.
  EXPECT_NE(open.out.find(R"("limit":{"context":1024,"output":16384})"), std::string::npos) << open.out;
  // The notice about the model goes to the error stream, so the printed settings start right at
  // the first export and can be pasted.
  EXPECT_TRUE(open.out.starts_with("export TEMBRA_API_KEY=\"$(cat '")) << open.out;
  Launched dsh = rig->run({"dsh", "--config", "--model", "tiny"});
  ASSERT_EQ(dsh.code, 0) << dsh.err;
  EXPECT_NE(dsh.out.find("\"maxTokens\": 16384"), std::string::npos) << dsh.out;
}

TEST_F(LaunchThroughClient, CodexOnANetworkModelGoesThroughTheClient) {
  auto plain = testing::StartPlainGateway();
  ASSERT_TRUE(plain) << plain.error().message();
  const json listed = {{"data", {{{"id", "deepseek-v4.1"}}, {{"id", "deepseek-v4.1-flash"}}}}};
  (void)testing::Call(*plain, "POST", "/standin/models", listed);
  (void)testing::Call(gateway, "POST", "/standin/models", listed);
  ASSERT_TRUE(store->SetKey("sk-user"));
  // The settings now name the plain gateway. It and the fixture's own gateway were both given the
  // same model list above.
  ASSERT_TRUE(store->Update([&](Config& c) { c.Gateway = plain->url; }));

  Launched r = rig->run({"codex", "--yes", "--model", "deepseek-v4.1", "--", "--full-auto"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "用 deepseek-v4.1 启动 Codex（经本机 " + base() + "，上下文 120000）\n");
  const json start = rig->last("codex");
  // 120000 is the context contextTokensFor gives to names beginning with "deepseek"; no model file
  // is read for a network model.
  std::vector<std::string> want = codexArgs(base(), "deepseek-v4.1", 120000);
  want.push_back("--full-auto");
  EXPECT_EQ(words(start), want);
  EXPECT_EQ(envOf(start, "TEMBRA_API_KEY"), token_);
  EXPECT_EQ(start["answer"]["text"], "hello") << "the gateway's chat answer, through the client: " << start.dump();
  // The tool was handed the local token, yet the gateway received the user's key: the client
  // exchanges one for the other on the way.
  EXPECT_EQ(seen("/v1/chat/completions").back()["header"]["Authorization"], "Bearer sk-user");

  Launched config = rig->run({"claude", "--config", "--model", "deepseek-v4.1"});
  ASSERT_EQ(config.code, 0) << config.err;
  EXPECT_NE(config.out.find("export ANTHROPIC_AUTH_TOKEN=\"" + token_ + "\"\n"), std::string::npos)
      << "through the client the local token itself is printed: " << config.out;
}

TEST_F(LaunchThroughClient, MenusAndHoldOnATerminal) {
  auto plain = testing::StartPlainGateway();
  ASSERT_TRUE(plain) << plain.error().message();
  (void)testing::Call(*plain, "POST", "/standin/models",
                      {{"data", {{{"id", "deepseek-v4.1"}}, {{"id", "deepseek-v4.1-flash"}}}}});
  ASSERT_TRUE(store->SetKey("sk-user"));
  ASSERT_TRUE(store->Update([&](Config& c) { c.Gateway = plain->url; }));
  // The data folder is named before the command, so the real program works on the fixture's store.
  const std::vector<std::string> head = {"-data", tmp.Path("data"), "launch"};
  auto args = [&](std::vector<std::string> more) {
    std::vector<std::string> all = head;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };

  // The menu of this computer's models, "auto" and the network's code models.
  Screen first = onTerminal(CORE_PATH, args({"claude"}), tmp.path(), {{"> ", "4\n"}});
  EXPECT_EQ(first.code, 0) << first.text;
  // Nothing has been remembered yet, so the star stands at the first row.
  EXPECT_NE(first.text.find(" * 1) tiny"), std::string::npos) << first.text;
  EXPECT_NE(first.text.find("   4) DeepSeek V4.1 Flash"), std::string::npos) << first.text;
  // A network model chosen from the same menu goes to the tool without the "local/" prefix.
  EXPECT_EQ(envOf(rig->last("claude"), "ANTHROPIC_MODEL"), "deepseek-v4.1-flash");

  // An empty line takes the "*" default, now the last model.
  Screen again = onTerminal(CORE_PATH, args({"claude"}), tmp.path(), {{"> ", "\n"}});
  EXPECT_EQ(again.code, 0) << again.text;
  EXPECT_NE(again.text.find(" * 4) DeepSeek V4.1 Flash"), std::string::npos) << again.text;
  EXPECT_EQ(envOf(rig->last("claude"), "ANTHROPIC_MODEL"), "deepseek-v4.1-flash");

  // On the gateway the menu holds the code models; "2" picks the second.
  ASSERT_TRUE(base::fs::Remove(tmp.Path("data/launch-claude.json")));
  // With "--gateway" the local model and "auto" are gone from the menu, so the second row is now
  // the Flash model.
  Screen network = onTerminal(CORE_PATH, args({"codex", "--gateway"}), tmp.path(), {{"> ", "2\n"}});
  EXPECT_EQ(network.code, 0) << network.text;
  EXPECT_NE(network.text.find(" * 1) DeepSeek V4.1 "), std::string::npos) << network.text;
  EXPECT_EQ(words(rig->last("codex")).back(), "deepseek-v4.1-flash");

  // "--hold" before "--" keeps the window until Enter; after "--" it is the tool's.
  const size_t before = rig->starts("claude").size();
  Screen held = onTerminal(CORE_PATH, args({"--hold", "claude", "--gateway", "--yes", "--model", "deepseek-v4.1", "--", "--hold"}),
                           tmp.path(), {{"按回车关闭这个窗口。", "\n"}});
  EXPECT_EQ(held.code, 0) << held.text;
  EXPECT_NE(held.text.find("已结束（代码 0）。按回车关闭这个窗口。"), std::string::npos) << held.text;
  ASSERT_EQ(rig->starts("claude").size(), before + 1);
  EXPECT_EQ(words(rig->last("claude")).back(), "--hold");
}

TEST_F(LaunchThroughClient, TheLaunchButtonRunsTheToolInTheChosenFolder) {
  ASSERT_TRUE(base::fs::MkdirAll(tmp.Path("work")));
  // Carries the finished screen from the window's thread back to the test.
  std::promise<Screen> done;
  std::vector<std::thread> windows;
  // Stands in for opening a terminal window. It runs the launcher on its own thread and returns at
  // once, so the request is answered while the tool may still be running.
  server->openTerminal = [&](const std::string& dir, const std::vector<std::string>& args) -> base::Result<void> {
    // The folder and the words are copied into the thread because the references may end with this
    // call. `done` is shared by reference and lives until the join below.
    windows.emplace_back([&done, dir, args] {
      done.set_value(onTerminal(LAUNCHER_PATH, args, dir, {{"按回车关闭这个窗口。", "\n"}}));
    });
    return base::Ok();
  };
  testing::Reply r = post("/api/launch", {{"tool", "claude"}, {"model", "tiny"}, {"dir", tmp.Path("work")}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Blocks until the launcher has ended, so the records read below are complete.
  const Screen window = done.get_future().get();
  for (auto& t : windows) t.join();
  EXPECT_EQ(window.code, 0) << window.text;
  EXPECT_NE(window.text.find("已结束（代码 0）。按回车关闭这个窗口。"), std::string::npos) << window.text;
  const json start = rig->last("claude");
  ASSERT_FALSE(start.is_null()) << window.text;
  // The folder chosen in the request has passed through the launcher and the core to the tool.
  EXPECT_EQ(start["cwd"], tmp.Path("work"));
  EXPECT_EQ(envOf(start, "ANTHROPIC_BASE_URL"), base());
  EXPECT_EQ(envOf(start, "ANTHROPIC_MODEL"), "local/tiny");
  EXPECT_EQ(start["answer"]["type"], "text") << start.dump();
  EXPECT_EQ(asJSON(get("/api/launch"))["last"], "tiny");
}

}  // namespace
}  // namespace client

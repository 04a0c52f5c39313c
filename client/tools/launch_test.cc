// The launch command on the network route and the tools' settings: the refusals, the
// words and environment each tool stand-in is started with, the files written for it,
// and a request of each that reaches the gateway stand-in.
#include "client/tools/launch.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/proc.h"
#include "client/test_support/gateway_test_support.h"
#include "client/tools/launch_test_rig.h"
#include "testing/test_model/real_llama.h"

namespace client {
namespace {

using nlohmann::json;
using testing::LaunchRig;
using testing::Launched;
using testing::envOf;
using testing::modeOf;
using testing::words;

// Today's local date as the system's own date program writes it.
std::string todayDigits() {
  // date ends its output with a newline, so the text is trimmed before a test joins the digits to
  // a backup's file name. %Y%m%d gives eight digits, such as 20300105 for 5 January 2030.
  auto r = base::proc::Run(base::Background(), {.path = "/bin/date", .args = {"+%Y%m%d"}});
  EXPECT_TRUE(r.ok()) << r.output;
  return std::string(base::TrimSpace(r.output));
}

// Signed in, with the gateway stand-in on plain http listing the two code models.
struct Network : LaunchRig {
  // The gateway has to be up before list() can post to it and before its address goes into the
  // store. The store is opened on the rig's own data folder, which is how the launch command run
  // by the tests finds the key and the gateway.
  Network() {
    auto g = testing::StartPlainGateway();
    EXPECT_TRUE(g) << (g ? "" : g.error().message());
    if (g) gateway = std::move(*g);
    // The third model is on the network but is no code model; the picker file checked below has to
    // leave it out.
    list({"deepseek-v4.1", "deepseek-v4.1-flash", "stand-in-model"});
    auto s = OpenStore(data(), "https://gateway.tembra.net");
    EXPECT_TRUE(s && (*s)->SetKey("sk-test"));
    // The address is saved with a slash at its end, while the tests expect f.gateway.url without
    // one in what each tool receives. A launch that joined the two plainly would give "//v1" and
    // fail them.
    EXPECT_TRUE((*s)->Update([this](Config& c) { c.Gateway = gateway.url + "/"; }));
    store = std::move(*s);
  }
  // Replaces the models the gateway offers, so a test can change them between two runs. {"zeta",
  // "alpha"} is posted as {"data":[{"id":"zeta"},{"id":"alpha"}]}.
  void list(const std::vector<std::string>& ids) {
    json data = json::array();
    for (const auto& id : ids) data.push_back({{"id", id}});
    (void)testing::Call(gateway, "POST", "/standin/models", {{"data", data}});
  }
  // Picks the requests for one path out of all that the gateway has recorded since the test began.
  // Runs earlier in the same test count too, so a size check on the result covers them as well.
  std::vector<json> seen(const std::string& path) {
    std::vector<json> out;
    for (const auto& r : testing::Requests(gateway)) {
      if (r["path"] == path) out.push_back(r);
    }
    return out;
  }
  testing::Gateway gateway;
  std::unique_ptr<Store> store;
};

// Uses the bare rig, not Network, so there is no account and no gateway. The refusals therefore
// have to come from the words alone, and the last run shows what happens once the words are
// accepted.
TEST(Launch, ListsToolsAndRefusesBadWordsBeforeTouchingAnything) {
  LaunchRig f;
  Launched list = f.run({});
  EXPECT_EQ(list.code, 0);
  EXPECT_TRUE(list.out.starts_with("tembra launch 能直接启动的软件：\n  claude   Claude Code")) << list.out;
  EXPECT_NE(list.out.find("  droid    Factory 的 Droid（tembra launch droid [--model 模型]）\n"), std::string::npos);
  EXPECT_EQ(list.out.find("dsh"), std::string::npos) << "DeepSeek Harness is accepted but not listed";
  EXPECT_EQ(list.err, "");

  const std::string usage =
      "用法：tembra launch claude|codex|opencode|droid|dsh [--model 模型] [--yes] [--gateway] [--config] "
      "[--continue|--resume [会话]] [-- 给它的参数]\n";
  const std::string via = "--via 后面要写 http://127.0.0.1:端口\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {{"vim"}, usage},
           {{"claude", "--model"}, "--model 后面要写模型名\n"},
           {{"claude", "-m", "x", "-m"}, "--model 后面要写模型名\n"},
           {{"claude", "--via"}, via},
           {{"claude", "--via", "http://10.0.0.1:1"}, via},
           {{"claude", "--via", "http://127.0.0.1"}, via},
           {{"claude", "--via", "https://127.0.0.1:18650"}, via},
           {{"codex", "--continue"}, "--continue 只用于 claude；其他软件的参数写在 -- 后面\n"},
           {{"opencode", "-r", "abc"}, "-r 只用于 claude；其他软件的参数写在 -- 后面\n"},
           {{"claude", "--bogus"}, "不认识的参数： --bogus\n"},
           {{"claude", "--yes=true"}, "不认识的参数： --yes=true\n"},
       }) {
    Launched r = f.run(c.args);
    EXPECT_EQ(r.code, 2) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
  }
  // These are the files and folders that a real start may create in the data folder. Finding none
  // shows that the words are checked before anything is written.
  for (const char* file : {"launch-claude.json", "claude-launch-settings.json", "claude-home", "dsh"}) {
    EXPECT_FALSE(base::fs::Exists(f.data() + "/" + file)) << file;
  }

  // A tool word in capitals is that tool, and a --via of the bare prefix passes; with no
  // account the direct route stops.
  Launched upper = f.run({"CLAUDE", "--via", "http://127.0.0.1:", "--yes", "--model", "deepseek-v4.1"});
  // Exit code 1 means the words were understood but the launch could not go on; bad words give 2.
  // The first message is the fallback from the client to the gateway, the second the missing
  // account.
  EXPECT_EQ(upper.code, 1);
  EXPECT_EQ(upper.err,
            "客户端没有在运行（或本机接口没开），改为直接连网关。\n"
            "还没有登录。先打开Tembra注册或登录，或者 echo 你的API密钥 | tembra login。\n");
}

TEST(Launch, ClaudeOnTheGatewayGetsItsWordsEnvironmentAndPicker) {
  Network f;
  Launched r = f.run({"claude", "--gateway", "--yes", "--model", "deepseek-v4.1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "用 deepseek-v4.1 启动 Claude Code（后台小任务用 deepseek-v4.1-flash）\n");
  const json start = f.last("claude");
  // Stops the test here when the tool was not started, since the checks below read fields of this
  // record.
  ASSERT_FALSE(start.is_null());
  const std::string picker = f.data() + "/claude-launch-settings.json";
  EXPECT_EQ(words(start), (std::vector<std::string>{"--model", "deepseek-v4.1", "--settings", picker}));
  // The large model fills the main, Opus and Sonnet names, and its flash companion fills the Haiku
  // and small-model names, so background work goes to the faster one. The base URL has no "/v1",
  // unlike the one given to Codex and OpenCode.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"ANTHROPIC_BASE_URL", f.gateway.url},
      {"ANTHROPIC_AUTH_TOKEN", "sk-test"},
      {"ANTHROPIC_API_KEY", ""},
      {"ANTHROPIC_MODEL", "deepseek-v4.1"},
      {"ANTHROPIC_DEFAULT_OPUS_MODEL", "deepseek-v4.1"},
      {"ANTHROPIC_DEFAULT_SONNET_MODEL", "deepseek-v4.1"},
      {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "deepseek-v4.1-flash"},
      {"ANTHROPIC_SMALL_FAST_MODEL", "deepseek-v4.1-flash"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
      {"CLAUDE_CODE_ATTRIBUTION_HEADER", "0"},
      {"CLAUDE_CODE_MAX_CONTEXT_TOKENS", "120000"},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(envOf(start, name), value) << name;
  // The user's Claude settings set no ANTHROPIC names here, so Claude keeps its usual folder. The
  // test on separate folders below covers the opposite case.
  EXPECT_EQ(envOf(start, "CLAUDE_CONFIG_DIR"), "<unset>");
  EXPECT_EQ(envOf(start, "NODE_PATH"), PEERS_DIR "/node_modules") << "the rest of the environment is kept";

  // The stand-in's message reached the gateway with the account key.
  EXPECT_EQ(start["answer"]["text"], "hello") << start.dump();
  auto sent = f.seen("/v1/messages");
  // An ASSERT, because reading sent[0] from an empty vector would be undefined. The recorded body
  // is a string that holds JSON, so it is parsed a second time to reach the model.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["header"]["Authorization"], "Bearer sk-test");
  EXPECT_EQ(json::parse(sent[0]["body"].get<std::string>())["model"], "deepseek-v4.1");

  // Compared as text, so the two-space indent, the order of the options and the missing newline at
  // the end all count. The chosen model comes first and its companion second.
  EXPECT_EQ(*base::fs::ReadFile(picker),
            "{\n  \"modelPicker\": {\n    \"options\": [\n      {\n        \"model\": \"deepseek-v4.1\",\n"
            "        \"label\": \"DeepSeek V4.1\",\n        \"description\": \"The strongest here; about 128k of context\"\n"
            "      },\n      {\n        \"model\": \"deepseek-v4.1-flash\",\n        \"label\": \"DeepSeek V4.1 Flash\",\n"
            "        \"description\": \"Faster, for simpler work; about 128k of context\"\n      }\n    ],\n"
            "    \"replaceBuiltInOptions\": true\n  }\n}");
  EXPECT_EQ(modeOf(picker), 0600u);
  // A Claude start records its model under both names. "model" stands before "claude" because the
  // writer uses an ordered document; sorted keys would turn them round.
  EXPECT_EQ(*base::fs::ReadFile(f.data() + "/launch-claude.json"), R"({"model":"deepseek-v4.1","claude":"deepseek-v4.1"})");

  // The tool's own exit code is the command's.
  testing::ScopedEnv three("LAUNCH_TOOL_EXIT", "3");
  EXPECT_EQ(f.run({"claude", "--gateway", "--yes", "--model", "deepseek-v4.1"}).code, 3);
  // LAUNCH_TOOL_EXIT is still 3 at this point, as both variables last until the end of the test.
  // The result is -1 all the same, so an end by signal is told apart from an ordinary exit code.
  testing::ScopedEnv killed("LAUNCH_TOOL_SIGNAL", "SIGKILL");
  EXPECT_EQ(f.run({"claude", "--gateway", "--yes", "--model", "deepseek-v4.1"}).code, -1) << "ended by a signal";
}

TEST(Launch, PassOnWordsAndTheModelOfAContinuedConversation) {
  Network f;
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> passed;  // after the four words of model and settings
  };
  // --resume takes the next word as its conversation unless that word is an option: "abc" is
  // passed on, while "--yes" stays the launch command's own and --resume goes alone. The "--"
  // itself is dropped, and what follows it is passed on unread, even "-x", which would otherwise
  // be refused as unknown.
  for (const Case& c : std::vector<Case>{
           {{"--resume", "abc"}, {"--resume", "abc"}},
           {{"--resume", "--yes"}, {"--resume"}},
           {{"-c", "--", "--hold", "-x"}, {"-c", "--hold", "-x"}},
       }) {
    std::vector<std::string> args = {"claude", "--gateway", "--yes", "--model", "deepseek-v4.1-flash"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Launched r = f.run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    auto got = words(f.last("claude"));
    // Skips --model, its value, --settings and its path. The offset holds only while launch puts
    // exactly these four words first; a change there has to be made here too.
    EXPECT_EQ(std::vector<std::string>(got.begin() + 4, got.end()), c.passed) << c.args.front();
  }

  // --continue without a model takes the last Claude model, not the last model, and asks nothing.
  ASSERT_TRUE(base::fs::WriteAtomic(f.data() + "/launch-claude.json", R"({"model":"deepseek-v4.1","claude":"deepseek-v4.1-flash"})"));
  // No --gateway is given, so the client is tried first and the notice about falling back is
  // expected. The state holds two different models, which lets the last check tell which of them
  // was used.
  Launched cont = f.run({"claude", "--continue"});
  EXPECT_EQ(cont.code, 0) << cont.err;
  EXPECT_TRUE(cont.err.starts_with("客户端没有在运行（或本机接口没开），改为直接连网关。\n")) << cont.err;
  EXPECT_EQ(cont.err.find("选一个模型"), std::string::npos);
  EXPECT_EQ(envOf(f.last("claude"), "ANTHROPIC_MODEL"), "deepseek-v4.1-flash");

  // Input from a file asks nothing: the last model is the default.
  ASSERT_TRUE(base::fs::WriteAtomic(f.data() + "/launch-claude.json", R"({"model":"deepseek-v4.1-flash"})"));
  // The "1" waiting on the input must not be taken as a menu choice. The state names the flash
  // model, and no words are passed on after "--", so the model is the last word Codex gets.
  Launched piped = f.run({"codex", "--gateway"}, "1\n");
  EXPECT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(piped.err.find("选一个模型"), std::string::npos);
  EXPECT_EQ(words(f.last("codex")).back(), "deepseek-v4.1-flash");
}

TEST(Launch, NetworkRouteFailures) {
  Network f;
  // The lambda runs at once and switches Tor off again before returning. Left on, it would make
  // the later direct runs stop with this same refusal instead of their own.
  Launched tor = [&] {
    EXPECT_TRUE(f.store->Update([](Config& c) { c.Tor = true; }));
    Launched r = f.run({"claude", "--gateway", "--yes"});
    EXPECT_TRUE(f.store->Update([](Config& c) { c.Tor = false; }));
    return r;
  }();
  EXPECT_EQ(tor.code, 1);
  EXPECT_EQ(tor.err, "账户页里开着“经 Tor 访问”，直连网关会暴露这台电脑的地址。先打开客户端（它会走 Tor），或关掉 Tor 再来。\n");

  // A model named by hand is looked up in the gateway's list first, so a wrong name ends here and
  // not inside the tool.
  Launched absent = f.run({"claude", "--gateway", "--yes", "--model", "gpt-x"});
  EXPECT_EQ(absent.code, 1);
  EXPECT_EQ(absent.err, "网络上现在没有模型 \"gpt-x\"；用 tembra models 看有哪些\n");

  f.list({"zeta", "alpha"});
  // "auto" asks launch to choose, and neither of the code models it looks for is online. The
  // message lists what there is in sorted order: "zeta" was posted first but "alpha" is printed
  // first.
  Launched none = f.run({"claude", "--gateway", "--model", "auto"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.err, "没有适合写代码的模型在线（找过 deepseek-v4.1、deepseek-v4.1-flash）；用 --model 指定一个，现有：alpha zeta\n");

  // Through the client (the local API on, with its token) but without an account key.
  ASSERT_TRUE(f.store->SetKey(""));
  ASSERT_TRUE(f.store->Update([](Config& c) { c.LocalAPI = true; }));
  ASSERT_TRUE(f.store->NewLocalToken());
  // The missing account is what gets reported, not a failed connection to port 1.
  Launched unsigned_ = f.run({"claude", "--yes", "--via", "http://127.0.0.1:1", "--model", "deepseek-v4.1"});
  EXPECT_EQ(unsigned_.code, 1);
  EXPECT_EQ(unsigned_.err, "平台的模型暂时拿不到： 还没有登录\n");

  // A missing tool writes neither the state nor its own files.
  ASSERT_TRUE(f.store->SetKey("sk-test"));
  // The list still held "zeta" and "alpha". A code model has to be back, or the run would stop at
  // the choice of a model before it ever looked for the tool.
  f.list({"deepseek-v4.1"});
  ASSERT_TRUE(base::fs::Remove(f.tmp.Path("bin/dsh")));
  Launched missing = f.run({"dsh", "--gateway", "--yes"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.err, "没有找到 dsh。先安装：npm install -g @deepseek-ai/dsh（需要 Node 24.9 以上）；也可以用 --config 只打印设置。\n");
  EXPECT_FALSE(base::fs::Exists(f.data() + "/dsh"));
  EXPECT_FALSE(base::fs::Exists(f.data() + "/launch-claude.json"));
  // Covers the whole test: none of the failed Claude runs above got as far as starting the tool.
  EXPECT_TRUE(f.starts("claude").empty());
}

TEST(Launch, ConfigPrintsShellLinesAndStartsNothing) {
  Network f;
  Launched claude = f.run({"claude", "--gateway", "--config", "--model", "deepseek-v4.1"});
  EXPECT_EQ(claude.code, 0) << claude.err;
  const std::string picker = f.data() + "/claude-launch-settings.json";
  EXPECT_NE(claude.out.find("export ANTHROPIC_BASE_URL=\"" + f.gateway.url + "\"\n"), std::string::npos) << claude.out;
  EXPECT_NE(claude.out.find("export ANTHROPIC_AUTH_TOKEN=\"<你的 API 密钥>\"\n"), std::string::npos) << claude.out;
  EXPECT_NE(claude.out.find("export ANTHROPIC_API_KEY=\"\"\n"), std::string::npos);
  // The printed line can be pasted into a shell, with the picker's path in double quotes. It is
  // the last line, after the exports it depends on.
  EXPECT_TRUE(claude.out.ends_with("\nclaude --model deepseek-v4.1 --settings \"" + picker + "\"\n")) << claude.out;
  EXPECT_EQ(claude.out.find("sk-test"), std::string::npos) << "the account key is never printed";
  EXPECT_TRUE(base::fs::Exists(picker)) << "the picker file is written for the printed line";

  Launched codex = f.run({"codex", "--gateway", "--config", "--model", "deepseek-v4.1", "--", "--full-auto"});
  EXPECT_EQ(codex.code, 0) << codex.err;
  EXPECT_EQ(codex.out,
            "export TEMBRA_API_KEY=\"<你的 API 密钥>\"\n"
            "codex -c model_provider=tembra -c model_providers.tembra.name=Tembra -c model_providers.tembra.base_url=" +
                f.gateway.url +
                "/v1 -c model_providers.tembra.env_key=TEMBRA_API_KEY -c model_providers.tembra.wire_api=responses "
                "-c model_context_window=120000 --model deepseek-v4.1\n");

  // OpenCode's configuration on one line in single quotes, a quote in it escaped for the shell.
  f.list({"o'brien"});
  Launched open = f.run({"opencode", "--gateway", "--config", "--model", "o'brien"});
  EXPECT_EQ(open.code, 0) << open.err;
  // Must carry the same values as the run above, since the configuration is compared as text
  // further down. A model that is not known gets a context of 14000, not the 120000 of the
  // DeepSeek models.
  const launchTarget t{f.gateway.url, "sk-test", "o'brien", 14000, 32000, true};
  // Drops the first printed line and keeps the configuration with the command after it.
  const std::string configLine = open.out.substr(open.out.find('\n') + 1);
  EXPECT_TRUE(configLine.starts_with("export OPENCODE_CONFIG_CONTENT='")) << open.out;
  EXPECT_TRUE(configLine.ends_with("'\nopencode\n")) << open.out;
  // Runs the export line in a real shell and prints the variable back, which proves the quoting
  // instead of comparing escapes. The text is cut before "\nopencode" so that the shell does not
  // start the tool, and printf %s adds no newline that would upset the comparison.
  auto echoed = base::proc::Run(base::Background(),
                                {.path = "/bin/sh", .args = {"-c", configLine.substr(0, configLine.find("\nopencode")) +
                                                                       "; printf %s \"$OPENCODE_CONFIG_CONTENT\""}});
  ASSERT_TRUE(echoed.ok()) << echoed.output;
  EXPECT_EQ(echoed.output, openCodeConfig(t)) << "the shell reads back the configuration itself";

  Launched droid = f.run({"droid", "--gateway", "--config", "--model", "o'brien"});
  EXPECT_EQ(droid.code, 0) << droid.err;
  EXPECT_TRUE(droid.out.starts_with("export TEMBRA_API_KEY=\"<你的 API 密钥>\"\n# 把下面的 customModels 并进 " +
                                    f.tmp.Path("home/.factory/settings.json") + "，然后运行 droid，用 /model 选 Tembra o'brien\n{\n"))
      << droid.out;

  Launched dsh = f.run({"dsh", "--gateway", "--config", "--model", "o'brien"});
  EXPECT_EQ(dsh.code, 0) << dsh.err;
  EXPECT_NE(dsh.out.find("export DSH_HOME=\"" + f.data() + "/dsh\"\nexport DSH_TELEMETRY_MODE=\"DISABLED\"\n# 把下面写进 " +
                         f.data() + "/dsh/cordis.patch.yml\n["),
            std::string::npos)
      << dsh.out;
  EXPECT_TRUE(dsh.out.ends_with("]\ndsh web\n")) << dsh.out;

  for (const char* tool : {"claude", "codex", "opencode", "droid", "dsh"}) EXPECT_TRUE(f.starts(tool).empty()) << tool;
  // Unlike Claude's picker file, these are written for a real start only. With --config the Droid
  // settings and the dsh patch are printed for the user to put in place.
  for (const char* file : {"data/launch-claude.json", "data/dsh", "home/.factory"}) {
    EXPECT_FALSE(base::fs::Exists(f.tmp.Path(file))) << file;
  }
}

TEST(Launch, ClaudeSettingsThatSetAnthropicNamesGetASeparateFolder) {
  Network f;
  ASSERT_TRUE(base::fs::MkdirAll(f.tmp.Path("home/.claude")));
  const std::string settings = f.tmp.Path("home/.claude/settings.json");
  // The mixed case is deliberate input: names starting with ANTHROPIC_ are matched whatever their
  // case, and the notice repeats the name as the user wrote it.
  ASSERT_TRUE(base::fs::WriteAtomic(settings, R"({"env":{"Anthropic_Base_Url":"http://elsewhere"}})"));
  Launched r = f.run({"claude", "--gateway", "--yes", "--model", "deepseek-v4.1"});
  EXPECT_EQ(r.code, 0) << r.err;
  const std::string folder = f.data() + "/claude-home";
  EXPECT_EQ(envOf(f.last("claude"), "CLAUDE_CONFIG_DIR"), folder);
  EXPECT_TRUE(r.err.starts_with("注意：Anthropic_Base_Url 已经写在 " + settings + " 里，会盖掉这里的设置，所以这次用独立的配置目录 " +
                                folder + "（"))
      << r.err;
  EXPECT_EQ(modeOf(folder), 0700u);

  // None of these calls for a separate folder: a name without the prefix, a file that does not
  // parse, and an "env" that is a list, where "ANTHROPIC_X" is an element and not a name.
  // claudeHome answers with a pair of empty texts.
  for (const char* other : {R"({"env":{"OTHER":"x"}})", "not json", R"({"env":["ANTHROPIC_X"]})"}) {
    ASSERT_TRUE(base::fs::WriteAtomic(settings, other));
    EXPECT_EQ(claudeHome(f.data()), (std::pair<std::string, std::string>{})) << other;
  }
  // The settings under home/.claude now hold the harmless list from the last round, so the
  // separate folder can only result from own/settings.json.
  testing::ScopedEnv own("CLAUDE_CONFIG_DIR", f.tmp.Path("own").c_str());
  ASSERT_TRUE(base::fs::MkdirAll(f.tmp.Path("own")));
  ASSERT_TRUE(base::fs::WriteAtomic(f.tmp.Path("own/settings.json"), R"({"env":{"anthropic_model":"x"}})"));
  EXPECT_EQ(claudeHome(f.data()).first, folder) << "CLAUDE_CONFIG_DIR names Claude's folder";
}

TEST(Launch, CodexOpenCodeAndDeepSeekHarnessOnTheGateway) {
  Network f;
  Launched codex = f.run({"codex", "--gateway", "--yes", "--model", "deepseek-v4.1", "--", "--full-auto"});
  EXPECT_EQ(codex.code, 0) << codex.err;
  EXPECT_EQ(codex.err, "用 deepseek-v4.1 启动 Codex（直连网关 " + f.gateway.url + "，上下文 120000）\n");
  json start = f.last("codex");
  // The expected words come from codexArgs itself; their literal form is checked by the --config
  // test above. The user's words have to follow launch's own.
  std::vector<std::string> want = codexArgs(f.gateway.url, "deepseek-v4.1", 120000);
  want.push_back("--full-auto");
  EXPECT_EQ(words(start), want);
  EXPECT_EQ(envOf(start, "TEMBRA_API_KEY"), "sk-test");

  Launched open = f.run({"opencode", "--gateway", "--yes", "--model", "deepseek-v4.1-flash"});
  EXPECT_EQ(open.code, 0) << open.err;
  EXPECT_EQ(open.err, "用 deepseek-v4.1-flash 启动 OpenCode（" + f.gateway.url + "，上下文 120000）\n");
  start = f.last("opencode");
  // OpenCode gets no words at all: its model and provider travel in OPENCODE_CONFIG_CONTENT, and
  // the key in a variable that the configuration refers to by name.
  EXPECT_EQ(words(start), std::vector<std::string>{});
  EXPECT_EQ(start["answer"]["text"], "hello") << start.dump();
  const json config = json::parse(envOf(start, "OPENCODE_CONFIG_CONTENT"));
  // Comparing parsed values ignores spacing and key order; the check of config.dump() below then
  // fixes the exact text.
  EXPECT_EQ(config, json::parse(R"({"$schema":"https://opencode.ai/config.json","model":"tembra/deepseek-v4.1-flash",
    "provider":{"tembra":{"models":{"deepseek-v4.1-flash":{"limit":{"context":120000,"output":32000},"name":"deepseek-v4.1-flash"}},
    "name":"Tembra","npm":"@ai-sdk/openai-compatible","options":{"apiKey":"{env:TEMBRA_API_KEY}","baseURL":")" +
                                f.gateway.url + R"(/v1"}}}})"));
  EXPECT_EQ(envOf(start, "OPENCODE_CONFIG_CONTENT"), config.dump()) << "compact, keys sorted at every level";
  auto chats = f.seen("/v1/chat/completions");
  // Codex is set up with wire_api=responses, so its earlier run adds nothing on this path and the
  // one request is OpenCode's.
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0]["header"]["Authorization"], "Bearer sk-test");

  Launched dsh = f.run({"dsh", "--gateway", "--yes", "--model", "deepseek-v4.1"});
  EXPECT_EQ(dsh.code, 0) << dsh.err;
  const std::string home = f.data() + "/dsh";
  EXPECT_EQ(dsh.err, "用 deepseek-v4.1 启动 DeepSeek Harness（" + f.gateway.url + "，上下文 120000，独立目录 " + home + "）\n");
  start = f.last("dsh");
  // Without words after "--", dsh is started with "web". Words from the user replace it and are
  // not added to it, as the later run with "chat x" shows.
  EXPECT_EQ(words(start), std::vector<std::string>{"web"});
  EXPECT_EQ(envOf(start, "DSH_HOME"), home);
  EXPECT_EQ(envOf(start, "DSH_TELEMETRY_MODE"), "DISABLED");
  EXPECT_EQ(envOf(start, "TEMBRA_API_KEY"), "sk-test");
  auto patch = base::fs::ReadFile(home + "/cordis.patch.yml");
  ASSERT_TRUE(patch);
  // The first check ties the file to dshPatch, and those below check its content, so a mistake
  // inside dshPatch is caught too. The file is named .yml but holds JSON, which YAML readers
  // accept and json::parse can read here.
  EXPECT_EQ(*patch, dshPatch({f.gateway.url, "sk-test", "deepseek-v4.1", 120000, 32000, true}));
  const json p = json::parse(*patch);
  EXPECT_EQ(p[0]["config"]["providers"]["tembra"]["models"],
            json::parse(R"([{"contextWindow":120000,"id":"deepseek-v4.1","maxTokens":32000,"name":"deepseek-v4.1"}])"));
  EXPECT_EQ(p[1], json::parse(R"({"config":{"model":"deepseek-v4.1","provider":"tembra"},"id":"agent-default-model"})"));
  EXPECT_EQ(p[2], json::parse(R"({"disabled":true,"id":"session-log-deepseek"})"));
  EXPECT_TRUE(patch->starts_with("[\n  {\n    \"config\": {\n      \"providers\": {")) << "two spaces, keys sorted";
  EXPECT_TRUE(patch->ends_with("}\n]\n"));

  Launched words2 = f.run({"dsh", "--gateway", "--yes", "--", "chat", "x"});
  EXPECT_EQ(words2.code, 0) << words2.err;
  EXPECT_EQ(words(f.last("dsh")), (std::vector<std::string>{"chat", "x"}));
  // Codex, OpenCode and dsh starts record only "model". No Claude start took place in this folder,
  // so the "claude" key is absent.
  EXPECT_EQ(*base::fs::ReadFile(f.data() + "/launch-claude.json"), R"({"model":"deepseek-v4.1"})");
}

TEST(Launch, DroidSettingsKeepTheUsersOwnAndADailyBackup) {
  Network f;
  testing::ScopedEnv factory("FACTORY_HOME_OVERRIDE", f.tmp.Path("factory").c_str());
  const std::string path = f.tmp.Path("factory/.factory/settings.json");
  ASSERT_TRUE(base::fs::MkdirAll(f.tmp.Path("factory/.factory")));
  // Each part tests a rule of the merge. 9007199254740993 is 2^53 + 1, which a double would round
  // to 9007199254740992. Both "custom:tembra-" entries must go, while "mine" and the entry with a
  // number as id must stay. "reasoning" must survive beside the replaced default model.
  const std::string original =
      R"({"zeta":9007199254740993,"ratio":0.10,"customModels":[{"id":"custom:tembra-0","model":"old"},)"
      R"({"id":"mine","model":"x"},{"id":"custom:tembra-7"},{"id":12}],"sessionDefaultSettings":{"reasoning":"high","model":"mine"}})";
  ASSERT_TRUE(base::fs::WriteAtomic(path, original, 0644));

  Launched r = f.run({"droid", "--gateway", "--yes", "--model", "deepseek-v4.1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("已把 Tembra deepseek-v4.1 写进 " + path + "（其他设置不变，旧文件留了 .bak-tembra-日期）。\n"))
      << r.err;
  EXPECT_EQ(envOf(f.last("droid"), "TEMBRA_API_KEY"), "sk-test");
  const std::string written = *base::fs::ReadFile(path);
  // One new entry stands first, in place of the two old ones, and the user's entries follow in
  // their order. Keys come out sorted, and 0.10 becomes 0.1, an equal value written differently.
  EXPECT_EQ(written,
            "{\n  \"customModels\": [\n    {\n      \"apiKey\": \"${TEMBRA_API_KEY}\",\n      \"baseUrl\": \"" + f.gateway.url +
                "/v1\",\n      \"displayName\": \"Tembra deepseek-v4.1\",\n      \"id\": \"custom:tembra-0\",\n"
                "      \"index\": 0,\n      \"maxOutputTokens\": 32000,\n      \"model\": \"deepseek-v4.1\",\n"
                "      \"provider\": \"generic-chat-completion-api\"\n    },\n    {\n      \"id\": \"mine\",\n"
                "      \"model\": \"x\"\n    },\n    {\n      \"id\": 12\n    }\n  ],\n  \"ratio\": 0.1,\n"
                "  \"sessionDefaultSettings\": {\n    \"model\": \"custom:tembra-0\",\n    \"reasoning\": \"high\"\n  },\n"
                "  \"zeta\": 9007199254740993\n}");
  // The file was created with 0644, so the launch narrows its mode as well as rewriting it.
  EXPECT_EQ(modeOf(path), 0600u);
  const std::string backup = path + ".bak-tembra-" + todayDigits();
  EXPECT_EQ(*base::fs::ReadFile(backup), original);

  // A second launch the same day keeps the first backup.
  ASSERT_EQ(f.run({"droid", "--gateway", "--yes", "--model", "deepseek-v4.1-flash"}).code, 0);
  // Were the backup taken anew, it would now hold the result of the first launch and the user's
  // original would be lost.
  EXPECT_EQ(*base::fs::ReadFile(backup), original);
  EXPECT_NE(base::fs::ReadFile(path)->find("Tembra deepseek-v4.1-flash"), std::string::npos);

  // A file that does not parse is named and left as it is.
  ASSERT_TRUE(base::fs::WriteAtomic(path, "{\"customModels\": [", 0600));
  Launched broken = f.run({"droid", "--gateway", "--yes", "--model", "deepseek-v4.1"});
  EXPECT_EQ(broken.code, 1);
  EXPECT_TRUE(broken.err.starts_with("没法写 Droid 的设置： 读不懂 " + path + "：")) << broken.err;
  EXPECT_EQ(*base::fs::ReadFile(path), "{\"customModels\": [");
  EXPECT_EQ(*base::fs::ReadFile(backup), original);

  // Without a file, the two keys alone; a "customModels" that is no list becomes the one entry.
  const launchTarget t{"http://b", "k", "m", 1, 2, false};
  // Calls the merge directly, without a file. Both values have the wrong type: the text gives way
  // to a list with one entry, and the 3 to an object with the model alone.
  auto fresh = droidSettings(R"({"customModels":"x","sessionDefaultSettings":3})", t);
  ASSERT_TRUE(fresh);
  const json doc = json::parse(*fresh);
  EXPECT_EQ(doc["customModels"].size(), 1u);
  EXPECT_EQ(doc["sessionDefaultSettings"], (json{{"model", "custom:tembra-0"}}));
  // Settings whose top level is a list are refused, not replaced, as there is no object to merge
  // into.
  EXPECT_FALSE(droidSettings("[1]", t));
}

TEST(Launch, EnvironmentMenuAndModelChoice) {
  // Names are compared without regard to case, so "anthropic_model=old" and "Tembra_Api_Key=x" are
  // dropped and the new pairs are added at the end. Entries with no name before the "=", or with
  // no "=" at all, are kept in place.
  EXPECT_EQ(withEnv({"PATH=/bin", "anthropic_model=old", "=C:", "NOEQUALS", "KEEP=1", "Tembra_Api_Key=x"},
                    {"ANTHROPIC_MODEL=new", "TEMBRA_API_KEY=k"}),
            (std::vector<std::string>{"PATH=/bin", "=C:", "NOEQUALS", "KEEP=1", "ANTHROPIC_MODEL=new", "TEMBRA_API_KEY=k"}));

  const std::vector<std::string> list = {"tiny", "auto", "deepseek-v4.1"};
  struct Case {
    std::string typed, got;
  };
  // Numbers count from 1, so "2" is "auto". With three models, 4 and 0 are out of range and give
  // the default, as does a number too large for 64 bits. A model's name may be typed too, but in
  // its exact case: "tiny" is found, "TINY" is not.
  for (const Case& c : std::vector<Case>{{"2\n", "auto"}, {"\n", "deepseek-v4.1"}, {"", "deepseek-v4.1"}, {" 3 \n", "deepseek-v4.1"},
                                         {"4\n", "deepseek-v4.1"}, {"0\n", "deepseek-v4.1"}, {"tiny\n", "tiny"},
                                         {"TINY\n", "deepseek-v4.1"}, {"99999999999999999999\n", "deepseek-v4.1"}}) {
    std::istringstream in(c.typed);
    std::ostringstream out;
    EXPECT_EQ(chooseModel(in, out, list, "deepseek-v4.1"), c.got) << c.typed;
  }
  std::istringstream in("1\n");
  std::ostringstream out;
  (void)chooseModel(in, out, list, "deepseek-v4.1");
  // The star marks the default, whatever is typed afterwards. Models known to launch show a label
  // and a description; others show their bare id, padded to the same column, which explains the
  // spaces at the end of those lines.
  EXPECT_EQ(out.str(),
            "选一个模型（直接回车 = 带 * 的那个）：\n"
            "   1) tiny                   \n"
            "   2) auto                   \n"
            " * 3) DeepSeek V4.1          The strongest here; about 128k of context\n"
            "> ");

  auto both = pickCodeModels({"deepseek-v4.1", "deepseek-v4.1-flash", "qwen3.8-27b"}, "");
  ASSERT_TRUE(both);
  // The first of the pair is the main model, the second the one for small background tasks. With
  // the flash model alone on the network, as below, it fills both places.
  EXPECT_EQ(*both, (std::pair<std::string, std::string>{"deepseek-v4.1", "deepseek-v4.1-flash"}));
  EXPECT_EQ(*pickCodeModels({"deepseek-v4.1", "deepseek-v4.1-flash", "qwen3.8-27b"}, "qwen3.8-27b"),
            (std::pair<std::string, std::string>{"qwen3.8-27b", "qwen3.8-27b"}))
      << "only a DeepSeek model gets the flash companion";
  EXPECT_EQ(*pickCodeModels({"deepseek-v4.1-flash"}, ""), (std::pair<std::string, std::string>{"deepseek-v4.1-flash", "deepseek-v4.1-flash"}));
  EXPECT_EQ(contextTokensFor("qwen3.8-27b"), "14000");
  // The chosen model comes first even though it is last in the list and not known, and it has no
  // description. "chat-strong" is neither chosen nor a code model, so it is left out.
  EXPECT_EQ(pickerSettings({"chat-strong", "deepseek-v4.1-flash", "other"}, "other"),
            "{\n  \"modelPicker\": {\n    \"options\": [\n      {\n        \"model\": \"other\",\n        \"label\": \"other\"\n"
            "      },\n      {\n        \"model\": \"deepseek-v4.1-flash\",\n        \"label\": \"DeepSeek V4.1 Flash\",\n"
            "        \"description\": \"Faster, for simpler work; about 128k of context\"\n      }\n    ],\n"
            "    \"replaceBuiltInOptions\": true\n  }\n}");
}

}  // namespace
}  // namespace client

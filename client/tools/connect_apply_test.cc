/*
 * Runs the `connect` command end to end on a home folder of the fixture's and compares exit codes,
 * printed text and the resulting files with exact expected values. The usual path is to write a
 * user's settings file, apply, read the file back and, in some tests, restore. The token is made
 * during the first apply, so expectations that contain it read it from the store after that call.
 * Where saved switches matter, the data folder is opened a second time to see what reached the
 * disk. The last test records a small HTTP server as the client running on that folder and checks
 * that the switches arrive there as requests.
 */
#include "client/tools/connect_apply.h"

#include <mutex>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/http/server.h"
#include "base/strings.h"
#include "client/system/folder_lock.h"
#include "client/tools/connect_rig_test.h"

namespace client {
namespace {

using nlohmann::json;
using testing::ConnectRig;
using testing::occurrences;

// Owned strings, because `std::string_view + "\n"` does not compile and the expected texts below
// are built with `+`. The name `kEnd` does not clash with `blockPlace::kEnd`, as that enum is
// scoped.
const std::string kBegin(kBlockBegin), kEnd(kBlockEnd);

// The closing line of the apply messages that mention the backup. `tool` is the short tool word,
// also when the command was given an alias. Tools whose message ends in a shorter line have it
// spelled out in their own tests.
std::string restoreLine(const std::string& tool) {
  return "  已自动备份原配置（如存在），随时可运行 tembra connect " + tool + " --restore 一键还原。\n";
}

TEST_F(ConnectRig, ARefusedToolStillGetsTheLocalAPIOnWithAToken) {
  auto r = connect({"cursor", "--apply"});
  // Exit code 2 means the tool word is known but cannot be handled in this mode; a missing home
  // folder or an unreadable settings file gives 1 instead.
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "cursor 暂不支持 --apply 自动写入；请不带 --apply 查看手动配置参数。\n");
  const std::string token = store->LocalToken();
  // The 12 characters of the prefix checked next, plus 48 more.
  EXPECT_EQ(token.size(), 60u);
  EXPECT_TRUE(token.starts_with("duvra-local-")) << token;
  // A second store on the same folder reads the saved file, so this cannot pass on the first
  // store's memory alone.
  auto saved = OpenStore(store->Dir(), "https://gateway.example");
  ASSERT_TRUE(saved);
  EXPECT_TRUE((*saved)->Get().LocalAPI) << "saved in config.json";

  // A fresh token here would leave the files of tools configured earlier with one that no longer
  // matches.
  EXPECT_EQ(connect({"claude", "--apply"}).code, 0);
  EXPECT_EQ(store->LocalToken(), token) << "an existing token is kept";

  auto restore = connect({"cursor", "--restore"});
  EXPECT_EQ(restore.code, 2);
  EXPECT_EQ(restore.err, "cursor 不支持自动恢复（请直接在该软件里切回原配置）。\n");

  // An empty HOME counts as one that is not set. Both modes need the home folder to build the
  // settings path, so both must stop with the same message.
  testing::ScopedEnv noHome("HOME", "");
  for (const char* mode : {"--apply", "--restore"}) {
    auto lost = connect({"claude", mode});
    EXPECT_EQ(lost.code, 1) << mode;
    EXPECT_EQ(lost.err, "找不到用户目录： $HOME is not defined\n") << mode;
  }
}

// The user's file comes back sorted at every level, in the JSON form the tools' own
// writers use, with nothing lost: not a key, not the last digit of a 64-bit number.
TEST_F(ConnectRig, ClaudeCodeKeepsTheUsersSettings) {
  // The input gathers what a careless rewrite would lose: 9007199254740993 is 2^53 + 1, which a
  // double would round to ...992; `env` already holds a foreign key and a model; `none` is an
  // empty object; and `html` has characters that the writer escapes.
  write(".claude/settings.json",
        R"j({"zeta": 1, "env": {"OTHER": "x", "ANTHROPIC_MODEL": "kept"}, "big": 9007199254740993, "html": "<a&b>",
            "alpha": {"y": [{"b": 1, "a": 2}], "x": 1.5, "none": {}}})j");
  auto r = connect({"claude", "--apply"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string path = at(".claude/settings.json");
  EXPECT_EQ(r.out, "已自动配置 Claude Code：" + path + "\n  ANTHROPIC_BASE_URL   = http://127.0.0.1:18650\n" + restoreLine("claude"));
  // Raw text is compared, not parsed JSON, because parsed values would be equal whatever the key
  // order, indentation or escapes. No model was given, so the user's "kept" stays, while the
  // address, the token and an empty API key join the same `env`.
  EXPECT_EQ(read(".claude/settings.json"), R"j({
  "alpha": {
    "none": {},
    "x": 1.5,
    "y": [
      {
        "a": 2,
        "b": 1
      }
    ]
  },
  "big": 9007199254740993,
  "env": {
    "ANTHROPIC_API_KEY": "",
    "ANTHROPIC_AUTH_TOKEN": ")j" + store->LocalToken() + R"j(",
    "ANTHROPIC_BASE_URL": "http://127.0.0.1:18650",
    "ANTHROPIC_MODEL": "kept",
    "OTHER": "x"
  },
  "html": "\u003ca\u0026b\u003e",
  "zeta": 1
}
)j");
  // The file now holds the token, so it is readable by its owner alone, and the folder is closed
  // to others too.
  EXPECT_EQ(mode(".claude/settings.json"), 0600u);
  EXPECT_EQ(mode(".claude"), 0700u);

  // Covers the alias and the `--model=` spelling; other tests pass the model as a separate
  // argument. A model that is named does replace the user's "kept".
  auto named = connect({"claude-code", "--apply", "--model=Qwen3:8B"});
  ASSERT_EQ(named.code, 0) << named.err;
  EXPECT_NE(named.out.find("  ANTHROPIC_MODEL      = Qwen3:8B\n"), std::string::npos) << named.out;
  EXPECT_EQ(json::parse(read(".claude/settings.json"))["env"]["ANTHROPIC_MODEL"], "Qwen3:8B");
}

TEST_F(ConnectRig, TheJSONToolsSetTheirKeys) {
  // Existing values of awkward shapes: nested objects that must be merged into, a string where an
  // object might be expected, and a number under `security`.
  write(".qwen/settings.json", R"j({"security": {"auth": {"other": 1}, "x": true}, "env": "not an object"})j");
  write(".minimax/config.json", R"j({"security": 5})j");
  ASSERT_EQ(connect({"qwen", "--apply", "--model", "m1"}).code, 0);
  ASSERT_EQ(connect({"minimax-cli", "--apply"}).code, 0);
  auto deepseek = connect({"deepseek", "--apply"});
  ASSERT_EQ(deepseek.code, 0) << deepseek.err;
  const std::string t = store->LocalToken();

  // Comparing the whole document also catches stray keys. `selectedType` lands beside `other`
  // inside `security.auth`, and the string `env` survives because the new keys go to the top
  // level.
  EXPECT_EQ(json::parse(read(".qwen/settings.json")),
            (json{{"OPENAI_BASE_URL", "http://127.0.0.1:18650/v1"}, {"OPENAI_API_KEY", t}, {"OPENAI_MODEL", "m1"},
                  {"env", "not an object"},
                  {"security", {{"auth", {{"other", 1}, {"selectedType", "openai"}}}, {"x", true}}}}));
  // With no model given, this tool gets a default name of its own, not "auto". One address carries
  // "/v1" and the other does not; `security` stays 5 because nothing has to be written under it.
  EXPECT_EQ(json::parse(read(".minimax/config.json")),
            (json{{"base_url", "http://127.0.0.1:18650/v1"}, {"anthropic_base_url", "http://127.0.0.1:18650"},
                  {"api_key", t}, {"model", "MiniMax-M2.5"}, {"security", 5}}));
  // There was no file before, so these three keys are the whole content.
  EXPECT_EQ(json::parse(read(".deepseek/config.json")),
            (json{{"base_url", "http://127.0.0.1:18650/v1"}, {"api_key", t}, {"model", "deepseek-chat"}}));
  EXPECT_EQ(deepseek.out, "已自动配置 DeepSeek CLI：" + at(".deepseek/config.json") +
                              "\n  base_url = http://127.0.0.1:18650/v1\n  model    = deepseek-chat\n" + restoreLine("deepseek"));
}

TEST_F(ConnectRig, ContinueAndWorkBuddyPutTheirEntryFirstOnce) {
  // An older entry of ours sits second, between the user's entries, and a bare string stands in
  // the list, so the search by title has to cope with items that are not objects.
  write(".continue/config.json",
        R"j({"models": [{"title": "Mine"}, {"title": "Tembra Mesh (Hybrid)", "apiKey": "old"}, "stray", {"title": "Other"}],
            "tabAutocompleteModel": {"title": "Mine"}})j");
  auto r = connect({"continue", "--apply"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "已自动配置 Continue：" + at(".continue/config.json") +
                       "\n  已添加模型提供方 \"Tembra Mesh (Hybrid)\" -> http://127.0.0.1:18650/v1\n"
                       "  随时可运行 tembra connect continue --restore 一键还原。\n");
  const json ours = {{"title", "Tembra Mesh (Hybrid)"}, {"provider", "openai"}, {"model", "auto"},
                     {"apiBase", "http://127.0.0.1:18650/v1"}, {"apiKey", store->LocalToken()}};
  json c = json::parse(read(".continue/config.json"));
  // The old entry is cut and the new one put first; the others keep their order, the string
  // included. Four items less one plus one is four again, which is also why the repeated apply
  // below must give 4.
  EXPECT_EQ(c["models"], (json::array({ours, {{"title", "Mine"}}, "stray", {{"title", "Other"}}})));
  EXPECT_EQ(c["tabAutocompleteModel"], (json{{"title", "Mine"}}));
  ASSERT_EQ(connect({"continue", "--apply"}).code, 0);
  EXPECT_EQ(json::parse(read(".continue/config.json"))["models"].size(), 4u) << "replaced, not doubled";

  // Here `models` is an object, not a list, so there is nothing to insert into and a new list with
  // our entry alone takes its place.
  write(".continue/config.json", R"j({"models": {"title": "Mine"}})j");
  ASSERT_EQ(connect({"continue", "--apply"}).code, 0);
  EXPECT_EQ(json::parse(read(".continue/config.json"))["models"], json::array({ours}));

  // The first entry matches by id alone and the second by name alone; either is enough to be taken
  // for ours. Three entries less two plus the new one gives the two expected below.
  write(".workbuddy/models.json",
        R"j({"models": [{"id": "tembra-mesh-hybrid"}, {"name": "Tembra Mesh (Hybrid)"}, {"id": "x", "name": "Mine"}]})j");
  auto wb = connect({"workbuddy", "--apply", "--model", "qwen3:8b"});
  ASSERT_EQ(wb.code, 0) << wb.err;
  const json models = json::parse(read(".workbuddy/models.json"))["models"];
  ASSERT_EQ(models.size(), 2u) << models.dump();
  EXPECT_EQ(models[0], (json{{"id", "tembra-mesh-hybrid"},
                             {"name", "Tembra Mesh (Hybrid)"},
                             {"provider", "openai-compatible"},
                             {"baseUrl", "http://127.0.0.1:18650/v1"},
                             {"apiKey", store->LocalToken()},
                             {"model", "qwen3:8b"},
                             {"capabilities", {{"tools", true}, {"vision", true}, {"reasoning", true}}}}));
  EXPECT_EQ(models[1], (json{{"id", "x"}, {"name", "Mine"}}));
  // The start and the end of the message are pinned here; the lines between them are not compared.
  EXPECT_TRUE(wb.out.starts_with("已自动配置腾讯 WorkBuddy 自定义模型：" + at(".workbuddy/models.json") +
                                 "\n  提供商：Tembra Mesh (Hybrid) -> http://127.0.0.1:18650/v1\n"))
      << wb.out;
  EXPECT_TRUE(wb.out.ends_with("（Header: Authorization: Bearer <你的 Tembra Key>）\n  随时可运行 tembra connect workbuddy --restore 一键还原。\n"))
      << wb.out;
}

// Two applies keep the file from before the first; a restore brings it back byte for byte.
TEST_F(ConnectRig, TwoAppliesThenTwoRestores) {
  // `text` marks the files that take a marked block, as opposed to the JSON files, which have no
  // marker lines to count.
  struct Case {
    std::string tool, file, before;
    bool text;
  };
  // The contents are odd on purpose: a CRLF ending, a bare `null`, no final newline, surplus blank
  // lines. A restore that rewrote the text instead of copying the backup would change at least one
  // of them.
  for (const Case& c : std::vector<Case>{
           {"claude", ".claude/settings.json", "{ \"theme\":\"dark\" }\r\n", false},
           {"qwen-code", ".qwen/settings.json", "null", false},
           {"kimi", ".kimi/config.toml", "# my kimi\nx = 1", true},
           {"codex", ".codex/config.toml", "approval_policy = \"never\"\n\n\n", true},
           {"aider", ".aider.conf.yml", "dark-mode: true\n", true},
       }) {
    write(c.file, c.before);
    ASSERT_EQ(connect({c.tool, "--apply"}).code, 0) << c.tool;
    const std::string first = read(c.file);
    auto again = connect({c.tool, "--apply"});
    ASSERT_EQ(again.code, 0) << c.tool << again.err;
    EXPECT_EQ(read(c.file), first) << c.tool << ": a second apply changes nothing";
    // Checked after the second apply: had that one taken a new backup, it would hold our settings
    // and the user's file would be lost.
    EXPECT_EQ(read(c.file + ".tembra.bak"), c.before) << c.tool;
    EXPECT_EQ(mode(c.file + ".tembra.bak"), 0600u) << c.tool;
    if (c.text) {
      EXPECT_EQ(occurrences(first, kBegin), 1u) << c.tool << first;
      EXPECT_EQ(occurrences(first, kEnd), 1u) << c.tool << first;
      EXPECT_TRUE(first.ends_with(kEnd + "\n")) << c.tool << first;
      // The user's text is trimmed, then one blank line, then the block. For the third text case,
      // the two surplus newlines go and `approval_policy = "never"` is followed by "\n\n" and the
      // begin line. None of these files has a table, so the block goes to the end.
      EXPECT_TRUE(first.starts_with(std::string(base::TrimSpace(c.before)) + "\n\n" + kBegin + "\n")) << c.tool << first;
    }

    auto back = connect({c.tool, "--restore"});
    EXPECT_EQ(back.code, 0) << c.tool << back.err;
    EXPECT_EQ(back.out, "已恢复 " + at(c.file) + " 到接入Tembra之前的配置。\n");
    EXPECT_EQ(read(c.file), c.before) << c.tool;
    // The backup is used up by the restore, so a later apply copies the file as it is then. A
    // second restore finds nothing, still exits with 0 and leaves the file as it is.
    EXPECT_FALSE(base::fs::Exists(at(c.file + ".tembra.bak"))) << c.tool;
    auto none = connect({c.tool, "--restore"});
    EXPECT_EQ(none.code, 0) << c.tool;
    EXPECT_EQ(none.out, "没有找到 " + at(c.file) + " 的备份文件（" + at(c.file) + ".tembra.bak）。\n");
    EXPECT_EQ(read(c.file), c.before) << c.tool;
  }
}

TEST_F(ConnectRig, AToolWithoutAFileGetsNoBackup) {
  for (const auto& [tool, file] : std::vector<std::pair<std::string, std::string>>{
           {"deepseek-cli", ".deepseek/config.json"}, {"kimi-cli", ".kimi/config.toml"}}) {
    ASSERT_EQ(connect({tool, "--apply"}).code, 0) << tool;
    const std::string written = read(file);
    // With no file to copy there is no backup, and so no record that the file was absent. A
    // restore therefore reports that it found none and does not delete what apply wrote.
    EXPECT_FALSE(base::fs::Exists(at(file + ".tembra.bak"))) << tool;
    auto r = connect({tool, "--restore"});
    EXPECT_EQ(r.code, 0) << tool;
    EXPECT_EQ(r.out, "没有找到 " + at(file) + " 的备份文件（" + at(file) + ".tembra.bak）。\n");
    EXPECT_EQ(read(file), written) << tool << ": the written file stays";
  }
  EXPECT_TRUE(read(".kimi/config.toml").starts_with(kBegin + "\n")) << "no blank lines before the block of a new file";
}

// A begin line whose end line is missing is the user's text: a complete block follows it,
// and the next apply replaces that block without reaching back to the orphan.
TEST_F(ConnectRig, AnOrphanBeginLineKeepsTheLinesAfterIt) {
  // The orphan begin line has a user's key after it. Were the block taken from the first begin
  // line to the next end line, the second apply would cut `keep_me` along with the old block.
  const std::string before = "top = 1\n" + kBegin + "\nkeep_me = 2\n";
  write(".kimi/config.toml", before);
  ASSERT_EQ(connect({"kimi", "--apply"}).code, 0);
  const std::string first = read(".kimi/config.toml");
  ASSERT_EQ(connect({"kimi", "--apply", "--model", "other"}).code, 0);
  const std::string second = read(".kimi/config.toml");
  // `before` ends in a newline, so the one added here makes a single blank line in front of the
  // block.
  EXPECT_TRUE(second.starts_with(before + "\n" + kBegin + "\ndefault_model = \"tembra\"\n")) << second;
  // Two begin lines are right: the orphan and ours. There is one end line, because the second
  // apply replaced the first block.
  EXPECT_EQ(occurrences(second, kBegin), 2u) << second;
  EXPECT_EQ(occurrences(second, kEnd), 1u) << second;
  // The leading newline keeps `default_model = ` from being counted as well.
  EXPECT_EQ(occurrences(second, "\nmodel = "), 1u) << second;
  EXPECT_NE(second.find("model = \"other\"\n"), std::string::npos) << second;
  EXPECT_TRUE(second.ends_with(kEnd + "\n"));
  EXPECT_EQ(first.size() + 1, second.size()) << "only the model changed: \"auto\" became \"other\"";
}

// The block's top-level keys would fall into the user's last table at the end of the file.
TEST_F(ConnectRig, CodexPutsItsBlockBeforeTheFirstTable) {
  // Two lines here start with a bracket without being table headers: `["a"]` inside an array that
  // spans lines, and `[not.a.table]` inside a multi-line string. A plain search for the first line
  // with a bracket would put the block in the middle of a value.
  const std::string head = "approval_policy = \"never\"\nnotify = [\n  [\"a\"]\n]\ntext = '''\n[not.a.table]\n'''\n";
  const std::string tables = "[profiles.fast]\nmodel = \"o3\"\n";
  write(".codex/config.toml", head + "\n" + tables);
  auto r = connect({"codex", "--apply"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string token = store->LocalToken();
  EXPECT_EQ(r.out, "已自动配置 Codex：" + at(".codex/config.toml") + "\n  请设置环境变量 TEMBRA_LOCAL_TOKEN=" + token +
                       " 后运行 codex。\n  随时可运行 tembra connect codex --restore 一键还原。\n");
  const std::string block = kBegin +
                            "\nmodel_provider = \"tembra\"\nmodel = \"auto\"\n\n[model_providers.tembra]\nname = \"Tembra Mesh\"\n"
                            "base_url = \"http://127.0.0.1:18650/v1\"\nenv_key = \"TEMBRA_LOCAL_TOKEN\"\n"
                            "# Local token (export TEMBRA_LOCAL_TOKEN=$(cat " +
                            store->LocalTokenPath() + "))\n" + kEnd + "\n";
  // The block stands between the user's top-level keys and the first real table, with one blank
  // line on each side.
  const std::string want = head + "\n" + block + "\n" + tables;
  EXPECT_EQ(read(".codex/config.toml"), want);
  ASSERT_EQ(connect({"codex", "--apply"}).code, 0);
  EXPECT_EQ(read(".codex/config.toml"), want) << "still once, in the same place";
  EXPECT_EQ(read(".codex/config.toml").find(token), std::string::npos) << "the token stays in its own file";

  // When the file opens with a table, the block comes first, with no blank line above it.
  write(".codex/config.toml", tables);
  ASSERT_EQ(connect({"codex", "--apply"}).code, 0);
  EXPECT_EQ(read(".codex/config.toml"), block + "\n" + tables);
}

TEST_F(ConnectRig, AiderModelsGetTheirPrefixOnce) {
  // The rounds share one home folder, so the second and third replace the block of the round
  // before. The last one also shows that leaving out the model goes back to "auto" and does not
  // keep the earlier choice.
  for (const auto& [args, model] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"aider", "--apply", "--model", "openai/x"}, "openai/x"},
           {{"aider", "--apply", "--model", "x"}, "openai/x"},
           {{"aider", "--apply"}, "openai/auto"},
       }) {
    auto r = connect(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "已自动配置 Aider：" + at(".aider.conf.yml") +
                         "\n  openai-api-base = http://127.0.0.1:18650/v1\n  model           = " + model + "\n" +
                         restoreLine("aider"));
    EXPECT_EQ(read(".aider.conf.yml"), kBegin + "\nopenai-api-base: \"http://127.0.0.1:18650/v1\"\nopenai-api-key: \"" +
                                           store->LocalToken() + "\"\nmodel: \"" + model + "\"\n" + kEnd + "\n");
  }
}

TEST_F(ConnectRig, WorkBuddyAIIsUsedWhenItIsTheOnlyFolder) {
  write(".workbuddy-ai/models.json", "{\"models\": []}\n");
  auto r = connect({"workbuddy", "--apply"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("已自动配置腾讯 WorkBuddy 自定义模型：" + at(".workbuddy-ai/models.json") + "\n")) << r.out;
  // Creating the usual folder here would mean that the other is no longer the only one, and the
  // restore below has to arrive at the same file as the apply.
  EXPECT_FALSE(base::fs::Exists(at(".workbuddy")));
  EXPECT_EQ(json::parse(read(".workbuddy-ai/models.json"))["models"].size(), 1u);

  auto back = connect({"workbuddy", "--restore"});
  EXPECT_EQ(back.out, "已恢复 " + at(".workbuddy-ai/models.json") + " 到接入Tembra之前的配置。\n");
  EXPECT_EQ(read(".workbuddy-ai/models.json"), "{\"models\": []}\n");
}

TEST_F(ConnectRig, OllamaSwitchesTheOllamaPort) {
  ASSERT_TRUE(base::fs::MkdirAll(store->Dir() + "/models"));
  // These two files are what the message counts as 2 available models.
  for (const char* m : {"a.gguf", "b.gguf"}) ASSERT_TRUE(base::fs::WriteAtomic(store->Dir() + "/models/" + m, "GGUF", 0644));
  const std::string head = "已开启Tembra本机接口与 Ollama 11434 兼容端口（零拷贝复用已下载模型）。\n  检测到本机可用模型数：2\n";
  const std::string tail = "  如需恢复：tembra connect ollama --restore\n";

  // The probe is pointed at a port the test holds, so the result does not depend on what listens
  // on this machine. The message still names 11434, whatever address was probed.
  testing::heldPort busy(true);
  ollamaProbeAddress() = busy.address;
  auto taken = connect({"ollama", "--apply"});
  // A busy port changes the advice printed, not the outcome: the exit code is 0 and both switches
  // are on.
  ASSERT_EQ(taken.code, 0) << taken.err;
  EXPECT_EQ(taken.out, head +
                           "  提示：当前 127.0.0.1:11434 正被其他进程（通常是旧版 Ollama）占用。\n"
                           "  退出系统托盘中的 Ollama（或运行 systemctl stop ollama）后，重启Tembra即可无缝接管 11434 端口。\n" +
                           tail);
  EXPECT_TRUE(store->Get().LocalAPI);
  EXPECT_TRUE(store->Get().OllamaPort);

  ollamaProbeAddress() = closedPort.address;
  auto open = connect({"ollama", "--apply"});
  EXPECT_EQ(open.out, head + "  127.0.0.1:11434 当前空闲，启动Tembra客户端后即可直接接管，所有 Ollama 客户端零修改可用。\n" + tail);

  auto off = connect({"ollama", "--restore"});
  EXPECT_EQ(off.code, 0) << off.err;
  EXPECT_EQ(off.out, "已关闭 Tembra 的 11434 Ollama 兼容端口开关。\n");
  // Read back from disk: the restore turns off the port switch alone, since tools configured
  // earlier still need the local API.
  auto saved = OpenStore(store->Dir(), "https://gateway.example");
  ASSERT_TRUE(saved);
  EXPECT_FALSE((*saved)->Get().OllamaPort);
  EXPECT_TRUE((*saved)->Get().LocalAPI) << "the local API stays on";
}

TEST_F(ConnectRig, AJSONFileThatIsNoObjectIsLeftAlone) {
  const std::string path = at(".claude/settings.json");
  // Cut-off text and a second value after the first both count as unreadable, while a list is
  // valid JSON of the wrong kind and gets the other message.
  for (const auto& [text, reason] : std::vector<std::pair<std::string, std::string>>{
           {"{\"env\": ", "里不是能读懂的 JSON，没有改动它"}, {"[1, 2]", "里不是一个 JSON 对象，没有改动它"},
           {"{} {}", "里不是能读懂的 JSON，没有改动它"}}) {
    write(".claude/settings.json", text);
    auto r = connect({"claude", "--apply"});
    EXPECT_EQ(r.code, 1) << text;
    EXPECT_EQ(r.err, "写入 Claude Code 配置失败： " + path + " " + reason + "\n");
    EXPECT_TRUE(r.err.ends_with("\n"));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read(".claude/settings.json"), text);
    // An existing backup is never overwritten, so one left here would still hold this round's text
    // in the next round.
    ASSERT_TRUE(base::fs::Remove(path + ".tembra.bak"));
  }
  // Empty, blank and `null` files count as an empty object instead of an error, so the result has
  // `env` as its one top-level key.
  for (const std::string blank : {"", " \n\t", "null\n"}) {
    write(".claude/settings.json", blank);
    ASSERT_EQ(connect({"claude", "--apply"}).code, 0) << blank;
    EXPECT_EQ(json::parse(read(".claude/settings.json")).size(), 1u) << "only env: " << blank;
    ASSERT_TRUE(base::fs::Remove(path + ".tembra.bak"));
  }
}

// A client that runs on the data folder keeps its settings in memory: the switches go to
// its routes, and the settings file is left to it.
TEST_F(ConnectRig, ARunningClientIsSwitchedThroughItsRoutes) {
  // The handler runs on the server's threads while the test reads from its own, so `mu` guards
  // both `seen` and `refuse`.
  std::mutex mu;
  std::vector<json> seen;
  bool refuse = false;
  base::http::Server fake([&](base::http::ResponseWriter& w, base::http::Request& r) {
    w.header().Set("X-Duvra", "1");
    // The front page hands out a session cookie and returns before anything is recorded, so the
    // expected lists below hold the route calls alone.
    if (r.path() == "/") {
      w.header().Add("Set-Cookie", "tamsel_session=abc; Path=/; HttpOnly");
      w.WriteHeader(200);
      return;
    }
    // Parsing without exceptions turns a malformed body into a discarded value, which then fails
    // the comparison in the test instead of throwing inside the handler.
    const json body = json::parse(std::string(r.ReadBody(1 << 16).value_or("")), nullptr, false);
    std::lock_guard lock(mu);
    seen.push_back({{"path", r.path()}, {"body", body}});
    w.header().Set("Content-Type", "application/json");
    if (r.path() == "/api/ollama" && refuse) {
      w.WriteHeader(409);
      (void)w.Write(R"j({"error":{"message":"Ollama is running"}})j");
      return;
    }
    w.WriteHeader(200);
    (void)w.Write(r.path() == "/api/localapi" ? R"j({"on":true,"token":"duvra-local-fromtheclient"})j" : "{}");
  });
  ASSERT_TRUE(fake.Listen("127.0.0.1:0"));
  // Holding the folder and recording an address in it is how the command comes to find a running
  // client. The server must listen first, since port 0 lets the system choose the number, and
  // `held` has to live until the end of the test.
  auto held = HoldFolder(store->Dir());
  ASSERT_TRUE(held && *held);
  ASSERT_TRUE((*held)->Record("http://127.0.0.1:" + std::to_string(fake.port()) + "/"));
  // Takes the list and leaves it empty, so each comparison covers the requests since the one
  // before.
  auto calls = [&] {
    std::lock_guard lock(mu);
    return std::exchange(seen, {});
  };

  ASSERT_EQ(connect({"claude", "--apply"}).code, 0);
  EXPECT_EQ(calls(), (std::vector<json>{{{"path", "/api/localapi"}, {"body", {{"on", true}, {"renew", false}}}}}));
  // The token in the tool's file is the one from the route's answer, not one made in the local
  // store.
  EXPECT_EQ(json::parse(read(".claude/settings.json"))["env"]["ANTHROPIC_AUTH_TOKEN"], "duvra-local-fromtheclient");

  ASSERT_EQ(connect({"ollama", "--apply"}).code, 0);
  // Order counts: the local API is switched on before the port. The restore that follows sends a
  // single request and does not touch the local API.
  EXPECT_EQ(calls(), (std::vector<json>{{{"path", "/api/localapi"}, {"body", {{"on", true}, {"renew", false}}}},
                                        {{"path", "/api/ollama"}, {"body", {{"on", true}}}}}));
  auto off = connect({"ollama", "--restore"});
  EXPECT_EQ(off.code, 0) << off.err;
  EXPECT_EQ(calls(), (std::vector<json>{{{"path", "/api/ollama"}, {"body", {{"on", false}}}}}));

  // The fake client answered but saved nothing, so both switches must still be off on disk; a true
  // here would mean the command wrote the file itself.
  auto saved = OpenStore(store->Dir(), "https://gateway.example");
  ASSERT_TRUE(saved);
  EXPECT_FALSE((*saved)->Get().LocalAPI) << "config.json is the running client's";
  EXPECT_FALSE((*saved)->Get().OllamaPort);

  {
    std::lock_guard lock(mu);
    refuse = true;
  }
  // The local API call still succeeds and the second request gets the 409. The error text from its
  // body is printed after the command's own prefix, and nothing goes to standard output.
  auto refused = connect({"ollama", "--apply"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "开启 Ollama 11434 接管失败： Ollama is running\n");
  EXPECT_EQ(refused.out, "");
}

}  // namespace
}  // namespace client

/*
 * Pins down what the connect command accepts, prints and writes when no client is running.
 * Argument parsing is tested directly; everything else goes through ConnectRig::connect, which
 * returns the exit code and both streams. Most expectations compare whole texts, so a changed
 * wording has to be changed here too. The tests turn on two shared states: the local interface
 * with its token in the store, which a printout needs, and the answer of the LAN name lookup,
 * which decides the address shown.
 */
#include "client/tools/connect.h"

#include <gtest/gtest.h>

#include "client/settings/brand.h"
#include "client/tools/connect_rig_test.h"

namespace client {
namespace {

using testing::ConnectRig;

// Compared with the whole error stream, so a new tool word or option in the command's usage has to
// be added here as well.
constexpr std::string_view kUsage =
    "用法：tembra connect <claude|deepseek|minimax|qwen|kimi|aider|workbuddy|continue|codex|ollama|openwebui|cursor|cline|obsidian|python> "
    "[--apply|--restore] [--model <模型>]\n";
// Goes with exit code 1, which sets it apart from a wrong command line or an unknown tool, both 2.
constexpr std::string_view kOff = "本机接口还没有开启。运行 tembra local on（或加上 --apply 自动开启并写入配置），再运行这条命令。\n";
constexpr std::string_view kPortNote =
    "\n（地址里的端口是默认的 18650；如果客户端提示改用了别的端口，以账户页“本机接口”里显示的地址为准。）\n";

// The tool word is trimmed and put in lower case but not resolved: " CLAUDE-CODE " gives
// "claude-code", not "claude". The model is only trimmed, so "Qwen3:8B" keeps its capitals. Flags
// may stand before or after the tool, with one dash or two.
TEST(ConnectArgs, WordsFlagsAndModel) {
  struct Case {
    std::vector<std::string> args;
    std::string tool;
    bool apply, restore;
    std::string model;
  };
  for (const Case& c : std::vector<Case>{
           {{" CLAUDE-CODE "}, "claude-code", false, false, ""},
           {{"--apply", "kimi"}, "kimi", true, false, ""},
           {{"aider", "-restore"}, "aider", false, true, ""},
           {{"claude", "--model=Qwen3:8B"}, "claude", false, false, "Qwen3:8B"},
           {{"-model", " Big Model ", "qwen", "-apply"}, "qwen", true, false, "Big Model"},
       }) {
    const connectArgs a = parseConnectArgs(c.args);
    ASSERT_FALSE(a.error) << c.args[0] << ": " << a.error->message();
    EXPECT_EQ(a.tool, c.tool);
    EXPECT_EQ(a.apply, c.apply) << c.tool;
    EXPECT_EQ(a.restore, c.restore) << c.tool;
    EXPECT_EQ(a.model, c.model) << c.tool;
  }
}

TEST_F(ConnectRig, ArgumentsThatDoNotParseShowTheUsage) {
  // With the interface on, a refusal here can only come from the arguments and not from the check
  // for the interface.
  turnLocalAPIOn();
  // "-model=x" is refused although "--model=x" and "-model x" both parse: the form with "=" needs
  // two dashes.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"claude", "--apply", "--restore"},
           {},
           {"claude", "--model"},
           {"claude", "codex"},
           {"claude", "-model=x"},
           {"--apply"},
           {"claude", "--yes"},
       }) {
    auto r = connect(args);
    EXPECT_EQ(r.code, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.err, kUsage) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ConnectRig, ThePrintoutNeedsTheLocalAPIOnWithAToken) {
  // The interface is checked before the tool word, so even an unknown word gets the hint to switch
  // it on. Once it is on with a token, the same "nosuch" gives code 2 and the list of tools.
  for (const char* word : {"cursor", "nosuch"}) {
    auto r = connect({word});
    EXPECT_EQ(r.code, 1) << word;
    EXPECT_EQ(r.err, kOff) << word;
  }
  // Switching the setting on does not make a token, and a printout needs both.
  ASSERT_TRUE(store->Update([](Config& c) { c.LocalAPI = true; }));
  EXPECT_EQ(connect({"cursor"}).code, 1) << "on, but without a token";

  ASSERT_TRUE(store->NewLocalToken());
  auto unknown = connect({"nosuch"});
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.err,
            "不认识的软件。可以用：claude、deepseek、minimax、qwen、kimi、aider、workbuddy、continue、codex、ollama、openwebui、"
            "cursor、cline、obsidian、python。其他软件选“OpenAI 兼容”，填 Base URL 和密钥即可。\n");
  EXPECT_EQ(unknown.out, "");
}

TEST_F(ConnectRig, PrintoutsGiveShellLinesForThisComputer) {
  turnLocalAPIOn();
  const std::string t = store->LocalToken();
  auto claude = connect({"Claude"});
  EXPECT_EQ(claude.code, 0) << claude.err;
  EXPECT_EQ(claude.out,
            "Claude Code 通过 Anthropic 接口使用Tembra。可直接运行一键自动配置：\n"
            "  tembra connect claude --apply\n\n"
            "或手动设置环境变量后运行 claude：\n\n"
            "  Shell:\n"
            "    export ANTHROPIC_BASE_URL=\"http://127.0.0.1:18650\"\n"
            "    export ANTHROPIC_AUTH_TOKEN=\"" + t + "\"\n"
            "    export ANTHROPIC_API_KEY=\"\"\n"
            "    claude --model <模型名>\n\n"
            "模型名用 tembra models 里的名字。Claude Code 需要会调用工具的模型；小模型可能表现不好。\n" +
                std::string(kPortNote));

  // The model hint repeats the model as typed; Aider's own model gets its prefix.
  auto aider = connect({"aider", "--model", "qwen3:8b"});
  EXPECT_EQ(aider.out,
            "Aider 接入Tembra（写入 ~/.aider.conf.yml）。可直接运行一键自动配置：\n"
            "  tembra connect aider --apply --model qwen3:8b\n\n"
            "或手动设置环境变量后运行 aider：\n\n"
            "  Shell:\n"
            "    export OPENAI_API_BASE=\"http://127.0.0.1:18650/v1\"\n"
            "    export OPENAI_API_KEY=\"" + t + "\"\n"
            "    aider --model openai/qwen3:8b\n" +
                std::string(kPortNote));

  auto python = connect({"python"});
  EXPECT_EQ(python.out,
            "在软件里添加“OpenAI 兼容”服务：\n  Base URL：http://127.0.0.1:18650/v1\n  API Key ：" + t +
                "\n  模型名  ：tembra models 里的名字\n\nfrom openai import OpenAI\nclient = OpenAI(base_url=\"http://127.0.0.1:18650/v1\", "
                "api_key=\"" + t + "\")\n" + std::string(kPortNote));

  auto codex = connect({"codex"});
  // Only the end is compared: the line about --apply has to come directly before the port note.
  EXPECT_TRUE(codex.out.ends_with("\n也可直接自动写入配置：tembra connect codex --apply\n" + std::string(kPortNote))) << codex.out;

  auto workbuddy = connect({"workbuddy"});
  EXPECT_NE(workbuddy.out.find("  URL：" + std::string(MCPEndpoint()) + "\n"), std::string::npos) << workbuddy.out;

  auto qwen = connect({"qwen"});
  // Without --model, Qwen's line falls back to "auto", where the Claude printout shows a
  // placeholder for the name.
  EXPECT_NE(qwen.out.find("    export OPENAI_MODEL=\"auto\"\n"), std::string::npos) << qwen.out;

  // Several of these words, such as "openai", "cherry" and "lobechat", are not in the usage text;
  // the loop keeps them accepted all the same.
  for (const char* word : {"deepseek-cli", "minimax", "kimi", "ollama", "open-webui", "openai", "cline", "cherry", "lobechat", "obsidian"}) {
    auto r = connect({word});
    EXPECT_EQ(r.code, 0) << word;
    EXPECT_NE(r.out.find(t), std::string::npos) << word << " shows the token";
    EXPECT_TRUE(r.out.ends_with(kPortNote)) << word;
    // The expected lines are for a Unix shell, so no Windows form may appear beside them.
    EXPECT_EQ(r.out.find("PowerShell"), std::string::npos) << word;
    EXPECT_EQ(r.out.find("$env:"), std::string::npos) << word;
  }
}

TEST_F(ConnectRig, TheLANNameIsShownOnlyWhileItResolvesToLoopbackAlone) {
  turnLocalAPIOn();
  const std::string lanBase = "http://" + std::string(LANHostName()) + ":18650";
  const std::string note = "（" + std::string(LANHostName()) + " 就是这台电脑；哪个软件连不上它，就换成 http://127.0.0.1:18650。）\n";

  lanAnswers({"127.0.0.1", "::1"});
  auto shown = connect({"claude"});
  EXPECT_NE(shown.out.find("export ANTHROPIC_BASE_URL=\"" + lanBase + "\""), std::string::npos) << shown.out;
  EXPECT_TRUE(shown.out.ends_with(std::string(kPortNote) + note)) << shown.out;
  auto open = connect({"openwebui"});
  EXPECT_NE(open.out.find("地址 " + lanBase + "/v1"), std::string::npos) << open.out;

  // What --apply writes keeps the loopback address.
  auto applied = connect({"claude", "--apply"});
  ASSERT_EQ(applied.code, 0) << applied.err;
  EXPECT_NE(read(".claude/settings.json").find("\"ANTHROPIC_BASE_URL\": \"http://127.0.0.1:18650\""), std::string::npos);
  // The lookup still answers with loopback alone here, so the name was available and the apply
  // must have passed it over.
  EXPECT_EQ(read(".claude/settings.json").find(LANHostName()), std::string::npos);
  EXPECT_NE(applied.out.find("  ANTHROPIC_BASE_URL   = http://127.0.0.1:18650\n"), std::string::npos) << applied.out;

  lanAnswers({"127.0.0.1", "192.168.1.5"});
  auto loopback = connect({"claude"});
  EXPECT_NE(loopback.out.find("export ANTHROPIC_BASE_URL=\"http://127.0.0.1:18650\""), std::string::npos);
  EXPECT_EQ(loopback.out.find(LANHostName()), std::string::npos) << "no address and no note line name it";
}

}  // namespace
}  // namespace client

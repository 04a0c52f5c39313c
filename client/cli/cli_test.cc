/*
 * Checks the layer above the single commands: whether an argument list is a command at all, which
 * word answers it, and what help, misspelt words and data folder options do. Most tests go through
 * runCommand with string streams in place of the terminal and compare the exit code and both
 * texts. Each works in a temporary folder, so no real settings are read. The table-driven tests
 * put the arguments or the word into the failure message, since the rows share one body.
 */
#include "client/cli/cli.h"

#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "base/fs.h"

namespace client {
namespace {

// Decides between running a command and starting the client. Leading "-data X" pairs are passed
// over, and the first word after them settles it: a word without a dash is a command, even an
// unknown one, and an option or nothing at all is not.
TEST(CLI, CommandModeDecision) {
  struct Case {
    std::vector<std::string> args;  // after the program name
    bool cli;
  };
  // Only the exact form "-data X" is skipped. With "--data D models" or "-data=D models" the first
  // argument is itself an option, so the answer is false although a command word follows.
  for (const Case& c : std::vector<Case>{
           {{}, false},
           {{"-data", "D"}, false},
           {{"-data"}, false},
           {{"models"}, true},
           {{"-data", "D", "models"}, true},
           {{"-data", "D", "-data", "E", "run", "x"}, true},
           {{"--data", "D", "models"}, false},
           {{"-data=D", "models"}, false},
           {{"-no-browser", "models"}, false},
           {{"models", "-data", "D"}, true},
           {{"Models"}, true},  // refused as a misspelling, not a server start
           {{"square"}, true},
           {{"autopilot"}, true},
           {{"keys"}, true},
           {{"terminal-path"}, true},
           {{"you@example.com"}, true},
           {{"-data", "D", "You@Example.com", "123456"}, true},
           {{"-you@example.com"}, false},
           {{"Name <you@example.com>"}, true},
           {{"nosuchword"}, true},
           {{"-data", "D", "modles"}, true},
           {{"-listen", "127.0.0.1:1"}, false},
       }) {
    // IsCLI expects the program name in front, as main receives it.
    std::vector<std::string> args = {"/opt/tembramesh-core"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Brackets keep empty arguments and arguments with spaces apart in a failure message.
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(IsCLI(args), c.cli) << shown;
  }
}

struct Ran {
  int code;
  std::string out, err;
};

// `args` starts with the program name. The input is empty unless given, so a command that asks for
// something meets the end of input and does not hang.
Ran run(const std::vector<std::string>& args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  int code = runCommand(args, in, out, err);
  return {code, out.str(), err.str()};
}

TEST(CLI, DispatchOfTheWordsThisBuildAnswers) {
  base::fs::TempDir tmp;
  // All rows share this one folder and none of them signs in, so they show the answers for a
  // person without a key.
  const std::string d = tmp.Path("d");
  struct Case {
    std::vector<std::string> args;  // after the program name
    int code;
    std::string out, err;
  };
  // In these rows code 2 stands for a wrong command line and 1 for a missing sign-in. `status` is
  // the one that reports the missing sign-in on `out`, as its normal report.
  for (const Case& c : std::vector<Case>{
           {{"-data", d, "connect"}, 2, "", "用法：tembra connect <claude|deepseek|minimax|qwen|kimi|aider|workbuddy|continue|codex|ollama|openwebui|cursor|cline|obsidian|python> [--apply|--restore] [--model <模型>]\n"},
           {{"-data", d, "join"}, 2, "",
            "用法：tembra 你的邮箱      （收到验证码后按提示输入；没有键盘的服务器：tembra 你的邮箱 验证码）\n"},
           {{"-data", d, "keys", "list"}, 1, "", "还没有 API 密钥：先登录（tembra 你的邮箱），或者设置环境变量 TEMBRA_API_KEY\n"},
           {{"-data", d, "status"}, 1, "没有登录。用 tembra join <邮箱> 加入账户。\n", ""},
           {{"-data", d, "app"}, 2, "",
            "用法：tembra app <init <目录> | validate <目录或tapp.json> | list | install <目录> | rm <id>>\n"},
           {{"-data", d, "autopilot"}, 2, "", "用法：tembra autopilot <status|plan|clean|migrate|mode|doctor|netcheck>\n"},
           {{"-data", d, "key"}, 1, "", "没有登录。先打开Tembra注册或登录。\n"},
           {{"-data", d, "keys"}, 1, "", "没有登录。先打开Tembra注册或登录。\n"},
           {{"-data", d, "service"}, 2, "", "用法：tembra service install|uninstall|status\n"},
           {{"-data", d, "service", "install", "--now"}, 2, "", "用法：tembra service install|uninstall|status\n"},
           {{"-data", d, "service", "start"}, 2, "", "用法：tembra service install|uninstall|status\n"},
           {{"-data", d, "nosuch"}, 2, "", "不认识的命令：nosuch\n用法：tembra <命令>\n"},
           {{"-data", d, "Models"}, 2, "", "不认识的命令：Models\n是不是 models？\n用法：tembra <命令>\n"},
           {{"-data", d, "terminal-path", "add"}, 2, "", ""},
           {{"terminal-path", "x"}, 2, "", "用法：tembra terminal-path add|remove\n"},
           {{"-data", d, "share"}, 2, "",
            "用法：tembra share status | on [--yes] [--always] [--vram-gib N] [--disk-gib N] [--search] [--cpu "
            "[--cpu-threads N]] | off\n"},
           {{"-data", d, "share", "maybe"}, 2, "", "不认识的子命令： maybe\n"},
       }) {
    std::vector<std::string> args = {"/opt/tembramesh-core"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = run(args);
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(r.code, c.code) << shown;
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
  }

  // Written after the table, since the rows above need a folder without a key. The spaces show
  // that the key is trimmed when it is read.
  ASSERT_TRUE(base::fs::WriteAtomic(d + "/api.key", "  sk-abc \n"));
  for (const char* word : {"key", "keys"}) {
    // Here the folder is named after the word, which has to work as well as before it.
    Ran r = run({"p", word, "-data", d});
    EXPECT_EQ(r.code, 0) << word;
    EXPECT_EQ(r.out, "sk-abc\n") << word;
    EXPECT_EQ(r.err, "");
  }
}

// Help after any word is that word's usage: no word reads it as a model name, a
// subcommand or a question.
TEST(CLI, HelpAfterEveryWordIsItsUsage) {
  base::fs::TempDir tmp;
  const std::string d = tmp.Path("d");
  struct Case {
    std::string word;
    std::string row;  // the command column of a row its usage shows, or its own usage
  };
  // A row that begins with the usage prefix is looked for as it stands. Any other has to start a
  // line of the command column, so it is searched with a line break and two spaces in front.
  const Case cases[] = {
      {"models", "tembra models"}, {"list", "tembra models"}, {"run", "tembra run [模型]"},
      {"connect", "用法：tembra connect <claude|"}, {"launch", "用法：tembra launch claude|codex"}, {"help", "tembra status"},
      {"key", "tembra key"}, {"keys", "tembra key"}, {"presets", "tembra presets"}, {"login", "用法：echo 你的API密钥 | tembra login\n  -key 密钥\n"},
      {"join", "用法：tembra 你的邮箱"}, {"status", "tembra status"}, {"share", "用法：tembra share status | on [--yes]"},
      {"service", "tembra service install"}, {"local", "tembra local status|on|off|renew"},
      {"agent", "tembra agent run <任务>"}, {"app", "用法：tembra app <init <目录>"}, {"pull", "tembra pull -f <清单>"},
      {"rm", "tembra rm <模型>"}, {"cp", "tembra cp <模型> <新名字>"}, {"ps", "tembra ps"},
      {"show", "tembra show <模型>"}, {"stop", "tembra stop <模型>"}, {"create", "tembra create <名字> -f Modelfile"},
      {"terminal-path", "tembra terminal-path add|remove"}, {"square", "tembra square read [--tag 标签]"},
      {"autopilot", "tembra autopilot status|plan"},
  };
  // A new command word needs a row here and a higher number, or its help goes unchecked.
  ASSERT_EQ(std::size(cases), 27u) << "every command word";
  for (const Case& c : cases) {
    for (const char* help : {"-h", "-help", "--help"}) {
      SCOPED_TRACE(c.word + " " + help);
      // The word after the help flag must not be taken for an argument: asking for help wins over
      // whatever follows.
      Ran r = run({"p", "-data", d, c.word, help, "more"});
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(r.out.starts_with("用法："));
      EXPECT_NE(r.out.find(c.row.starts_with("用法：") ? c.row : "\n  " + c.row), std::string::npos) << r.out;
    }
  }
  // Only the rows of the word itself: "models" is not "show <模型>".
  Ran models = run({"p", "-data", d, "models", "-h"});
  // The usage is picked by the command word and not by searching the text, where "模型" rows of
  // other commands could slip in.
  EXPECT_EQ(models.out.find("tembra show"), std::string::npos) << models.out;
  // terminal-path answers before any data folder is looked for, and help there too.
  Ran tp = run({"p", "terminal-path", "-h"});
  EXPECT_EQ(tp.code, 0);
  EXPECT_NE(tp.out.find("\n  tembra terminal-path add|remove"), std::string::npos) << tp.out;
  // Help anywhere among a word's arguments is its usage, a sub-word's rows alone where
  // the usage has rows per sub-word; after "--" it belongs to the program launched.
  Ran maybe = run({"p", "-data", d, "share", "maybe", "-h"});
  EXPECT_EQ(maybe.code, 0);
  EXPECT_TRUE(maybe.out.starts_with("用法：tembra share status")) << maybe.out;
  // "share on" lists its flags, with their defaults, in the person's words.
  Ran on = run({"p", "-data", d, "share", "on", "--yes", "-h"});
  EXPECT_EQ(on.code, 0);
  EXPECT_TRUE(on.out.starts_with("用法：tembra share status")) << on.out;
  EXPECT_NE(on.out.find("\n  -disk-gib GB\n    \t模型文件在这块磁盘上最多占多少（GB，0 = 不限）（默认：20）\n"), std::string::npos)
      << on.out;
  EXPECT_FALSE(base::fs::Exists(d + "/config.json")) << "asking changes nothing";
  Ran read = run({"p", "-data", d, "square", "read", "--tag", "x", "--help"});
  EXPECT_EQ(read.code, 0);
  // Compared in full to show that the rows of the other `square` words are left out.
  EXPECT_EQ(read.out, "用法：\n  tembra square read [--tag 标签] [--handle 名号] [--thread 帖子编号] [--limit N]   看广场时间线\n");
  Ran handles = run({"p", "-data", d, "square", "handles", "-h"});
  // Six spaces mark a continuation line, which has to come along with the row it belongs to.
  EXPECT_NE(handles.out.find("\n      "), std::string::npos) << "with its second line: " << handles.out;
  // The -h belongs to the launched program here. If it were read as help the code would be 0; the
  // unknown tool makes it fail instead.
  EXPECT_NE(run({"p", "-data", d, "launch", "nosuchtool", "--", "-h"}).code, 0);
}

TEST(CLI, AMisspeltWordIsRefusedWithTheNearestOne) {
  base::fs::TempDir tmp;
  struct Case {
    std::string word, near;  // near: empty when no word is close
  };
  // Swapped or missing letters lead to a suggestion. A single letter, or a real word such as
  // "chat" that is near no command, gets none, and neither does an option in the place of the
  // word.
  for (const Case& c : std::vector<Case>{
           {"modles", "models"}, {"lsit", "list"}, {"pul", "pull"}, {"shwo", "show"}, {"statsu", "status"},
           {"agnet", "agent"}, {"autopilto", "autopilot"}, {"xyz", ""}, {"r", ""}, {"chat", ""},
           {"terminalpath", "terminal-path"}, {"-x", ""},
       }) {
    SCOPED_TRACE(c.word);
    // "models" follows as an ordinary argument, to show that a valid word later on does not rescue
    // the command.
    Ran r = run({"p", "-data", tmp.Path("d"), c.word, "models"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    // The suggestion is a line of its own between the refusal and the usage, and is left out
    // entirely when nothing is close.
    EXPECT_EQ(r.err, "不认识的命令：" + c.word + "\n" + (c.near.empty() ? "" : "是不是 " + c.near + "？\n") +
                         "用法：tembra <命令>\n");
  }
}

TEST(CLI, HelpTextAndTheDataFolderItMakes) {
  base::fs::TempDir tmp;
  // The folder does not exist yet; that it is there afterwards is checked below.
  Ran h = run({"p", "-data", tmp.Path("a"), "help"});
  EXPECT_EQ(h.code, 0);
  EXPECT_EQ(h.err, "");
  EXPECT_TRUE(h.out.starts_with("用法：tembra <命令>\n\n  tembra models    ")) << h.out;
  EXPECT_TRUE(h.out.ends_with("\n\n加 -data <目录> 可以指定客户端的数据目录。需要先在客户端里登录；账户页里开着“经 Tor "
                              "访问”时，这里也走 Tor。\n"))
      << h.out;
  EXPECT_NE(h.out.find("\n  tembra share status|on|off    "), std::string::npos);
  EXPECT_NE(h.out.find("（不带命令）打开客户端的页面\n"), std::string::npos);
  EXPECT_TRUE(base::fs::Exists(tmp.Path("a"))) << "help opens the store, which makes the folder";
  EXPECT_EQ(run({"p", "-data", tmp.Path("b")}).out, h.out) << "only a data folder: the help text";

  // The settings must open even for help.
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("a/config.json"), "{\"gateway\": tru"));
  // The settings file now breaks off in the middle of a value. The store is opened before the word
  // is looked at, so even help ends with 1 and prints nothing on `out`.
  Ran damaged = run({"p", "-data", tmp.Path("a"), "help"});
  EXPECT_EQ(damaged.code, 1);
  EXPECT_EQ(damaged.out, "");
  EXPECT_TRUE(damaged.err.starts_with("config.json is damaged: ")) << damaged.err;
}

TEST(CLI, DataFolderPairsAreTakenOutWhereverTheyStand) {
  struct Case {
    std::vector<std::string> args;
    std::string data;
    std::vector<std::string> rest;
  };
  // The last folder named wins: "-data A -data B" gives B. Every complete pair is taken out and
  // the other words keep their order, while a "-data" at the very end has no value and stays in
  // the rest.
  for (const Case& c : std::vector<Case>{
           {{"-data", "A", "models"}, "A", {"models"}},
           {{"-data", "A", "-data", "B", "run", "x"}, "B", {"run", "x"}},
           {{"models", "-data", "A"}, "A", {"models"}},
           {{"-data", "A", "models", "-data"}, "A", {"models", "-data"}},
           {{"run", "-data", "A", "q", "-data", "B"}, "B", {"run", "q"}},
       }) {
    CLIArgs a = cliDataDir(c.args);
    EXPECT_FALSE(a.err.has_value());
    EXPECT_EQ(a.data, c.data);
    EXPECT_EQ(a.rest, c.rest);
  }

  // Without a folder named, the one in the user's configuration folder.
  base::fs::TempDir home;
  const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
  // Copied into a string because the pointer from getenv may no longer be valid once the variable
  // is set again.
  const std::string saved = oldConfig ? oldConfig : "";
  ::setenv("XDG_CONFIG_HOME", home.Path("cfg").c_str(), 1);
  // An empty folder name counts as none, so the default is used, yet the pair is still taken out
  // of the words.
  CLIArgs a = cliDataDir({"models", "-data", ""});
  EXPECT_EQ(a.data, home.Path("cfg") + "/Tembra");
  EXPECT_EQ(a.rest, std::vector<std::string>{"models"});
  // A relative configuration folder is no folder at all.
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  // No folder is named, so the command depends on the configuration folder and fails before it
  // gets to the key.
  Ran r = run({"p", "keys"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("找不到设置文件夹：")) << r.err;
  // The environment is shared by the whole process, so later tests would see the change. A
  // variable that was not set has to be removed, since an empty one is not the same thing.
  if (oldConfig) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
}  // namespace client

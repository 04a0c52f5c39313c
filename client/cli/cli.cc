#include "client/cli/cli.h"

#include <algorithm>
#include <array>
#include <ostream>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

#include "base/email.h"
#include "client/cli/cli_app.h"
#include "client/cli/cli_autopilot.h"
#include "client/cli/cli_join.h"
#include "client/cli/cli_key.h"
#include "client/cli/cli_models.h"
#include "client/cli/cli_run.h"
#include "client/cli/cli_service.h"
#include "client/cli/cli_share.h"
#include "client/cli/local_cmd.h"
#include "client/cli/square_cli.h"
#include "client/platform/platform.h"
#include "client/settings/brand.h"
#include "client/settings/datadir.h"
#include "client/settings/store.h"
#include "client/settings/usual_port.h"
#include "client/tools/connect.h"
#include "client/tools/launch.h"
#include "client/tools/terminal_path.h"

namespace client {
namespace {

constexpr std::array<std::string_view, 27> kCommandWords = {
    "models", "list", "run", "connect", "launch", "help", "key", "keys", "presets",
    "login", "join", "status", "share", "service", "local", "agent", "app", "pull",
    "rm", "cp", "ps", "show", "stop", "create", "terminal-path", "square", "autopilot"};

// The position of the command word: after the leading "-data" pairs.
size_t commandAt(const std::vector<std::string>& args) {
  size_t i = 1;
  while (i < args.size() && args[i] == "-data") i += 2;
  return i;
}

}  // namespace

bool isCommandWord(std::string_view word) {
  return std::find(kCommandWords.begin(), kCommandWords.end(), word) != kCommandWords.end();
}

bool isEmailArg(std::string_view word) {
  if (word.empty() || word.front() == '-') return false;
  return !base::NormalizeEmail(word).empty();
}

bool IsCLI(const std::vector<std::string>& args) {
  size_t i = commandAt(args);
  if (i >= args.size()) return false;
  // The server takes flags only: any other first word is a command, if only a misspelt one
  // that RunCLI refuses, rather than a server started in silence.
  return !args[i].empty() && args[i].front() != '-';
}

namespace {

constexpr std::string_view kHelpText = R"(用法：tembra <命令>

  tembra models                             列出网络现在提供的模型
  tembra run [模型] [提问...]               在终端里聊天（不写模型就是 auto，由Tembra替你选）；带上提问就回答一次后退出，也可以从管道读入
  tembra pull <模型>                        下载模型到本机，不联网也能用：库里的名字（如 qwen3:8b），或 Hugging Face 仓库，可带量化（如 Q4_K_M）
  tembra pull minimax-h3 [--comfy]          ComfyUI 用的一整套文件（视频模型 + 文字编码器 + VAE + LoRA），按内存选量化；--comfy 让 ComfyUI 直接认得
  tembra pull -f <清单>                     照模型页上的文件清单下载并放进 models/<类别>/（清单从页面复制即可）
  tembra rm <模型>                          删除用 pull 下载的模型
  tembra cp <模型> <新名字>                 给本机模型起个别名，不多占磁盘
  tembra ps                                 本机正在运行的模型
  tembra show <模型>                        模型的架构、上下文长度、能力
  tembra stop <模型>                        马上卸载本机模型，腾出显存
  tembra create <名字> -f Modelfile         导入自己的 GGUF 文件（FROM ./x.gguf），或在模型上加 SYSTEM、PARAMETER（存成预设）
  tembra presets                            列出本机保存的预设（在客户端账户页里新建）
  tembra connect <软件>                     把开发工具接到Tembra（支持 --apply 自动写入）：claude、deepseek、minimax、qwen、kimi、aider、codex、workbuddy、continue、ollama、openwebui、cursor、python
  tembra launch claude                      选好模型、设好环境，直接启动 Claude Code（不带 --model 时会问你选哪个；--yes 不问，--config 只打印设置）
  tembra launch codex                       同样启动 Codex（经本机客户端；参数和上面一样，没有 --gateway）
  tembra 你的邮箱                           用邮箱加入账户：发验证码，按提示输入就加入了（没有键盘的服务器：tembra 你的邮箱 验证码）；一个邮箱下可以有很多台机器
  tembra status                             显示这台机器登录的账户和邮箱
  tembra login                              登录（没有桌面的服务器：echo 你的API密钥 | tembra login）
  tembra share status|on|off                查看、同意并开始、停止共享本机的 GPU（服务器用：tembra share on --yes --always）
  tembra service install                    Linux：把客户端装成开机自启的 systemd 用户服务
  tembra agent run <任务>                   在后台开始一个智能体（用一句话描述任务）；tembra agent 看全部命令
  tembra app init|validate|list|install|rm  管理 Tembra AI OS 原生应用（.tapp）
  tembra square read                        看广场（Square）时间线；tembra square 看全部命令
  tembra key                                显示这台电脑登录用的 API 密钥（小心，别贴到公开的地方）
  tembra                                    （不带命令）打开客户端的页面

加 -data <目录> 可以指定客户端的数据目录。需要先在客户端里登录；账户页里开着“经 Tor 访问”时，这里也走 Tor。
)";

// Rows for the words the help text has no row of its own for, shown only in their usage.
constexpr std::string_view kMoreRows = R"(  tembra local status|on|off|renew         本机模型接口的开关和令牌
  tembra autopilot status|plan|clean|migrate|mode|doctor|netcheck  磁盘和健康的照看
  tembra terminal-path add|remove           把 tembra 加进终端的 PATH，或拿掉
)";

bool helpArg(std::string_view a) { return a == "-h" || a == "-help" || a == "--help"; }

// The lines of `text` whose command column begins with `lead` and a space or its end, each
// with the indented lines that continue it.
std::string rowsOf(std::string_view text, const std::string& lead) {
  std::string rows;
  bool inRow = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    const bool continues = inRow && line.starts_with("      ") && !line.starts_with("  tembra");
    inRow = continues || (line.starts_with(lead) && (line.size() == lead.size() || line[lead.size()] == ' '));
    if (inRow) rows.append(line).push_back('\n');
  }
  return rows;
}

// A word's usage: its own, for the words that have one (with their flags and subcommands),
// else "用法：" and the rows of the help text whose command column is that word. With a
// sub-word (`square read`), the rows of that sub-word alone where the usage has rows of its
// own, else the word's whole usage, which names the sub-word with its flags.
std::string wordUsage(std::string_view word, std::string_view sub = {}) {
  if (word == "help") return std::string(kHelpText);
  for (auto [w, own] : {std::pair{"share", kShareUsage}, {"connect", kConnectUsage}, {"launch", kLaunchUsage},
                        {"square", kSquareUsage}, {"app", kAppUsage}}) {
    if (word != w) continue;
    if (!sub.empty()) {
      if (std::string rows = rowsOf(own, "  tembra " + std::string(word) + " " + std::string(sub)); !rows.empty()) {
        return "用法：\n" + rows;
      }
    }
    return own.ends_with('\n') ? std::string(own) : std::string(own) + "\n";
  }
  if (word == "list") word = "models";
  if (word == "keys") word = "key";
  if (word == "join") word = "你的邮箱";
  const std::string lead = "  tembra " + std::string(word);
  std::string rows;
  for (std::string_view text : {kHelpText, kMoreRows}) rows += rowsOf(text, lead);
  return "用法：\n" + rows;
}

// Where the arguments of a word ask for its usage: "-h", "-help" or "--help" anywhere
// before a "--" (after which the arguments belong to another program). Nothing after a
// word may take them for a name, a subcommand or a question.
bool asksHelp(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--") return false;
    if (helpArg(a)) return true;
  }
  return false;
}

// The sub-word a help request stands after: the first argument, unless it is a flag.
std::string_view subWord(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty() || args[0].front() == '-') return {};
  return args[0];
}

// The edit distance of two words, counted in bytes: command words are ASCII.
size_t distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// The command word a misspelt one most likely meant, or empty when none is close: at most
// two edits, and fewer than either word has letters, so that "r" is not taken for "rm".
std::string_view nearestWord(std::string_view word) {
  std::string_view best;
  size_t bestDistance = 3;
  for (std::string_view w : kCommandWords) {
    const size_t d = distance(word, w);
    if (d < bestDistance && d < std::min(word.size(), w.size())) {
      best = w;
      bestDistance = d;
    }
  }
  return best;
}

}  // namespace

CLIArgs cliDataDir(const std::vector<std::string>& args) {
  CLIArgs out;
  std::string named;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-data" && i + 1 < args.size()) {
      named = args[++i];
      continue;
    }
    out.rest.push_back(args[i]);
  }
  if (!named.empty()) {
    out.data = named;
    return out;
  }
  auto config = userConfigDir();
  if (!config) {
    out.err = config.error();
    return out;
  }
  // The earlier product's client answers on the default page address.
  out.data = defaultDataDir(*config, [] { return runningClient({UsualListen()}).has_value(); });
  return out;
}

cliAgentFunc& cliAgentCommand() {
  static cliAgentFunc f;
  return f;
}

int RunCLI(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
           const cliReach& reach) {
  const int code = runCommand(args, in, out, err, reach);
  out.flush();
  err.flush();
  return code;
}

int runCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
               const cliReach& reach) {
  if (args.size() > 1 && args[1] == "terminal-path") {
    if (asksHelp(std::vector<std::string>(args.begin() + 2, args.end()))) {
      out << wordUsage("terminal-path");
      return 0;
    }
    return cliTerminalPath(std::vector<std::string>(args.begin() + 2, args.end()), out, err);
  }
  CLIArgs a = cliDataDir(std::vector<std::string>(args.begin() + long(std::min<size_t>(1, args.size())), args.end()));
  if (a.err) {
    err << "找不到设置文件夹：" << a.err->message() << "\n";
    return 1;
  }
  if (a.rest.empty()) {
    out << kHelpText;
    return 0;
  }
  std::string word = a.rest[0];
  std::vector<std::string> rest(a.rest.begin() + 1, a.rest.end());
  if (isEmailArg(word)) {
    rest.insert(rest.begin(), word);
    word = "join";
  }
  if (!isCommandWord(word)) {
    err << "不认识的命令：" << word << "\n";
    if (auto near = nearestWord(word); !near.empty()) err << "是不是 " << near << "？\n";
    err << kHelpText.substr(0, kHelpText.find('\n') + 1);
    return 2;
  }
  // The key and recovery codes never travel over plain http beyond this computer.
  if (!reach.gateway.empty()) {
    if (auto ok = checkGatewayAddress(reach.gateway); !ok) {
      err << "-gateway: " << ok.error().message() << "\n";
      return 2;
    }
  }
  auto store = OpenStore(a.data, kDefaultGateway);
  if (!store) {
    err << store.error().message() << "\n";
    return 1;
  }
  Store& s = **store;
  if (!reach.gateway.empty()) {
    if (auto ok = s.Update([&](Config& c) { c.Gateway = reach.gateway; }); !ok) {
      err << ok.error().message() << "\n";
      return 1;
    }
  }
  // The agents' command answers the help of each of its sub-words itself.
  if (word == "agent" && cliAgentCommand()) {
    if (!rest.empty() && helpArg(rest[0])) return cliAgentCommand()(s, {}, out, err);
    return cliAgentCommand()(s, rest, out, err);
  }
  if (asksHelp(rest)) {
    // The words whose usage is their own flag set's answer it with their flags listed.
    if (word == "share" && subWord(rest) == "on") return cliShare(s, {"on", "-h"}, out, err, reach);
    if (word == "login") return cliLogin(s, {"-h"}, in, out, err, reach);
    if (word == "join") return cliJoin(s, {"-h"}, in, out, err);
    out << wordUsage(word, subWord(rest));
    return 0;
  }
  if (word == "help") {
    out << kHelpText;
    return 0;
  }
  if (word == "service") return cliService(s, rest, out, err);
  if ((word == "key" || word == "keys") && rest.empty()) {
    const std::string key = s.Key();
    if (key.empty()) {
      err << "没有登录。先打开Tembra注册或登录。\n";
      return 1;
    }
    out << key << "\n";
    return 0;
  }
  if (word == "key" || word == "keys") return cliKey(s, rest, out, err);
  if (word == "join") return cliJoin(s, rest, in, out, err);
  if (word == "status") return cliStatus(s, out);
  if (word == "square") return cliSquare(s, rest, out, err);
  if (word == "app") return cliApp(s, rest, out, err);
  if (word == "autopilot") return cliAutopilot(s, rest, out, err, reach);
  if (word == "login") return cliLogin(s, rest, in, out, err, reach);
  if (word == "share") return cliShare(s, rest, out, err, reach);
  if (word == "local") return cliLocalAPI(s, rest, out, err);
  if (word == "connect") return cliConnect(s, rest, out, err);
  if (word == "models" || word == "list") return cliModels(s, out, err);
  if (word == "run") return cliRun(s, rest, in, out, err);
  if (word == "presets") return cliPresets(s, out);
  if (word == "create") return cliCreate(s, rest, out, err);
  if (word == "pull") return cliPull(s, rest, in, out, err);
  if (word == "rm") return cliRm(s, rest, out, err);
  if (word == "cp") return cliCp(s, rest, out, err);
  if (word == "ps") return cliPs(s, out, err);
  if (word == "show") return cliShow(s, rest, out, err);
  if (word == "stop") return cliStop(s, rest, out, err);
  if (word == "launch") return cliLaunch(s, rest, in, out, err);
  if (word == "terminal-path") return 2;
  err << word << ": not available in this build\n";
  return 1;
}

}  // namespace client

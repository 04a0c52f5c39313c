/*
 * Answers the `connect` command by printing a tool's settings or by handing the work to
 * cliConnectApplyOrRestore. cliConnect parses the words first and branches on the mode flags; the
 * printing path then needs the local API on and a token, works out the base address and asks
 * connectPrintout for the text. Failures go to `err`, with exit code 2 for a command line or tool
 * word that isn't understood and 1 for a local API that is off.
 */
#include "client/tools/connect.h"

#include <memory>
#include <ostream>

#include "base/context.h"
#include "base/strings.h"
#include "client/api/local_api.h"
#include "client/fetch/unreachable.h"
#include "client/models/local_model.h"
#include "client/settings/brand.h"
#include "client/tools/connect_apply.h"
#include "client/tools/shell_lines.h"

namespace client {
namespace {

constexpr std::string_view kLocalAPIOff =
    "本机接口还没有开启。运行 tembra local on（或加上 --apply 自动开启并写入配置），再运行这条命令。";
// connectPrintout decides which words are known; this list is kept by hand beside it, so a tool
// added there has to be named here too.
constexpr std::string_view kUnknownTool =
    "不认识的软件。可以用：claude、deepseek、minimax、qwen、kimi、aider、workbuddy、continue、codex、ollama、openwebui、cursor、"
    "cline、obsidian、python。其他软件选“OpenAI 兼容”，填 Base URL 和密钥即可。";
constexpr std::string_view kPortNote =
    "（地址里的端口是默认的 18650；如果客户端提示改用了别的端口，以账户页“本机接口”里显示的地址为准。）";

// Takes the bare base address and adds /v1 itself; passing an address that already ends in /v1
// would double it.
std::string openAICompatible(const std::string& base, const std::string& token) {
  return "在软件里添加“OpenAI 兼容”服务：\n  Base URL：" + base + "/v1\n  API Key ：" + token +
         "\n  模型名  ：tembra models 里的名字\n";
}

}  // namespace

connectArgs parseConnectArgs(const std::vector<std::string>& args) {
  connectArgs a;
  // Returns a copy of what was parsed so far with the error set, so callers have to look at
  // `error` before they use the other fields.
  auto fail = [&a](std::string message) {
    a.error = base::Error(std::move(message));
    return a;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--apply" || arg == "-apply") {
      a.apply = true;
    } else if (arg == "--restore" || arg == "-restore") {
      a.restore = true;
    } else if (arg == "--model" || arg == "-model") {
      // The next word is the value whatever it looks like, and ++i steps over it so that it isn't
      // read again as the tool word.
      if (i + 1 >= args.size()) return fail("--model needs a value");
      a.model = std::string(base::TrimSpace(args[++i]));
    } else if (arg.starts_with("--model=")) {
      // 8 is the length of "--model=": "--model=qwen3" gives "qwen3", and "--model=" alone gives
      // an empty model, which counts as none given.
      a.model = std::string(base::TrimSpace(std::string_view(arg).substr(8)));
    } else if (arg.starts_with("-")) {
      return fail("unknown flag " + arg);
    } else if (a.tool.empty()) {
      a.tool = lowerASCII(std::string(base::TrimSpace(arg)));
    } else {
      return fail("unexpected argument " + arg);
    }
  }
  // Checked after the loop because flags and tool word may come in any order; a tool word of
  // blanks trims to nothing and ends here too.
  if (a.tool.empty()) return fail("no tool named");
  if (a.apply && a.restore) return fail("--apply and --restore together");
  return a;
}

LanName::LookupFunc& connectLanLookup() {
  static LanName::LookupFunc f;
  return f;
}

std::string connectLocalBase(const Store& store, base::Duration limit) {
  // A client whose gateway is on this computer looks up no name outside it.
  if (onThisComputer(store.Get().Gateway)) return localBase(nullptr, kConnectPort);
  // The outcome of Check is dropped because localBase works from `lan`; a lookup that fails or
  // runs past `limit` just leaves the loopback address.
  auto lan = std::make_shared<LanName>();
  lan->Lookup = connectLanLookup();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  (void)lan->Check(ctx);
  cancel();
  return localBase(lan.get(), kConnectPort);
}

// Compares `tool` exactly, so it must arrive in lower case as parseConnectArgs leaves it.
// OpenAI-style settings get `v1`, Anthropic and Ollama ones the bare `base`.
std::optional<std::string> connectPrintout(std::string_view tool, const std::string& base, const std::string& token,
                                           const std::string& model) {
  // Starts with a space because it is glued to "--apply": model "qwen3" makes "--apply --model
  // qwen3", and no model adds nothing.
  const std::string hint = model.empty() ? "" : " --model " + model;
  const std::string v1 = base + "/v1";
  if (tool == "claude" || tool == "claude-code") {
    return "Claude Code 通过 Anthropic 接口使用Tembra。可直接运行一键自动配置：\n  tembra connect claude --apply" + hint +
           "\n\n或手动设置环境变量后运行 claude：\n\n" +
           shellBlock({{"ANTHROPIC_BASE_URL", base}, {"ANTHROPIC_AUTH_TOKEN", token}, {"ANTHROPIC_API_KEY", ""}},
                      {"claude --model <模型名>"}) +
           "\n模型名用 tembra models 里的名字。Claude Code 需要会调用工具的模型；小模型可能表现不好。\n";
  }
  if (tool == "deepseek" || tool == "deepseek-cli") {
    return "DeepSeek CLI 接入Tembra（OpenAI 兼容接口）。可直接运行一键自动配置：\n  tembra connect deepseek --apply" + hint +
           "\n\n或手动设置环境变量：\n\n" +
           shellBlock({{"DEEPSEEK_API_BASE", v1}, {"DEEPSEEK_API_KEY", token}, {"OPENAI_BASE_URL", v1}, {"OPENAI_API_KEY", token}});
  }
  if (tool == "minimax" || tool == "minimax-cli") {
    return "MiniMax CLI / MiniMax-on-Claude-Code 接入Tembra。可直接运行一键自动配置：\n  tembra connect minimax --apply" + hint +
           "\n\n或手动设置环境变量（支持 MiniMax CLI 与 Anthropic 兼容模式）：\n\n" +
           shellBlock({{"MINIMAX_API_HOST", base}, {"MINIMAX_API_KEY", token}, {"ANTHROPIC_BASE_URL", base},
                       {"ANTHROPIC_AUTH_TOKEN", token}});
  }
  if (tool == "qwen" || tool == "qwen-code") {
    return "Qwen Code 接入Tembra（写入 ~/.qwen/settings.json）。可直接运行一键自动配置：\n  tembra connect qwen --apply" + hint +
           "\n\n或手动设置环境变量：\n\n" +
           shellBlock({{"OPENAI_BASE_URL", v1}, {"OPENAI_API_KEY", token}, {"OPENAI_MODEL", model.empty() ? "auto" : model}});
  }
  if (tool == "kimi" || tool == "kimi-cli") {
    return "Kimi CLI 接入Tembra（写入 ~/.kimi/config.toml）。可直接运行一键自动配置：\n  tembra connect kimi --apply" + hint +
           "\n\n或手动在 ~/.kimi/config.toml 中配置 OpenAI 兼容端点：\n  base_url = \"" + v1 + "\"\n  api_key  = \"" + token +
           "\"\n";
  }
  if (tool == "aider") {
    return "Aider 接入Tembra（写入 ~/.aider.conf.yml）。可直接运行一键自动配置：\n  tembra connect aider --apply" + hint +
           "\n\n或手动设置环境变量后运行 aider：\n\n" +
           shellBlock({{"OPENAI_API_BASE", v1}, {"OPENAI_API_KEY", token}}, {"aider --model " + aiderModel(model)});
  }
  if (tool == "workbuddy") {
    return "腾讯 WorkBuddy 接入Tembra（一键自动写入配置）：\n  tembra connect workbuddy --apply\n\n或手动在 WorkBuddy → 设置 → 模型 → "
           "添加自定义模型：\n  Base URL：" +
           v1 + "\n  API Key ：" + token +
           "\n  模型名  ：auto（或 tembra models 里的任意模型）\n\n同时可在 WorkBuddy → MCP 添加Tembra全栈工具端点：\n  URL：" +
           std::string(MCPEndpoint()) + "\n";
  }
  if (tool == "ollama") {
    return "一键接管 Ollama 11434 端口并零拷贝复用本机已下载模型：\n  tembra connect ollama --apply\n\n或在其他软件里把 Ollama 地址设为 " +
           base + "（密钥 " + token + "）。\n";
  }
  if (tool == "openwebui" || tool == "open-webui") {
    return "Open WebUI → 管理员设置 → 外部连接：\n  OpenAI 兼容：地址 " + v1 + "，密钥 " + token + "\n  或者 Ollama：地址 " + base +
           "（密钥填 " + token + "）\n";
  }
  if (tool == "continue" || tool == "codex") {
    return openAICompatible(base, token) + "\n也可直接自动写入配置：tembra connect " + std::string(tool) + " --apply\n";
  }
  if (tool == "openai" || tool == "python") {
    return openAICompatible(base, token) + "\nfrom openai import OpenAI\nclient = OpenAI(base_url=\"" + v1 + "\", api_key=\"" +
           token + "\")\n";
  }
  for (std::string_view w : {"cursor", "cline", "cherry", "lobechat", "obsidian"}) {
    if (tool == w) return openAICompatible(base, token);
  }
  return std::nullopt;
}

int cliConnect(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const connectArgs a = parseConnectArgs(args);
  if (a.error) {
    err << kConnectUsage << "\n";
    return 2;
  }
  // Handed over before the local API check below, since `--apply` turns the API on itself and
  // would otherwise be refused on a first use.
  if (a.apply || a.restore) return cliConnectApplyOrRestore(store, a.tool, a.apply, a.restore, a.model, out, err);
  // Before the word is looked at: without the local API nothing printed would work.
  const std::string token = store.LocalToken();
  if (!store.Get().LocalAPI || token.empty()) {
    err << kLocalAPIOff << "\n";
    return 1;
  }
  // Comes after the check above so that a refused command doesn't wait for a name lookup, which
  // may take up to three seconds.
  const std::string base = connectLocalBase(store, base::kSecond * 3);
  auto printout = connectPrintout(a.tool, base, token, a.model);
  if (!printout) {
    err << kUnknownTool << "\n";
    return 2;
  }
  out << *printout << "\n" << kPortNote << "\n";
  // A base other than loopback means the LAN name was chosen, and a program that can't resolve it
  // needs the plain address as a second choice.
  if (base != kLoopbackBase) {
    out << "（" << LANHostName() << " 就是这台电脑；哪个软件连不上它，就换成 " << kLoopbackBase << "。）\n";
  }
  return 0;
}

}  // namespace client

// The launch command itself: options, the choice of tool and model, the route to the
// network, and Claude Code on a network model.
#include "client/tools/launch.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "base/context.h"
#include "base/fs.h"
#include "client/clibase/cli_gateway.h"
#include "client/clibase/running_client.h"
#include "client/system/childproc.h"

namespace client {
namespace {

// Shown on `out` with code 0 when no tool is given; an unknown tool gets kLaunchUsage on `err`
// with code 2.
constexpr std::string_view kLaunchToolList =
    "tembra launch 能直接启动的软件：\n"
    "  claude   Claude Code，用Tembra的模型或这台电脑上的模型（tembra launch claude [--model 模型]；--continue "
    "接上次会话，--resume 选会话，默认用上次的模型）\n"
    "  codex    Codex（tembra launch codex [--model 模型]）\n"
    "  opencode OpenCode（tembra launch opencode [--model 模型]）\n"
    "  droid    Factory 的 Droid（tembra launch droid [--model 模型]）\n"
    "--model auto：由网络挑分布式模型；--model 本机模型名：用这台电脑上的模型。\n"
    "其他软件（Open WebUI、Continue、Cursor……）用 tembra connect <软件> 看怎么接。\n";

constexpr std::string_view kViaPrefix = "http://127.0.0.1:";

// launchOnce sets `tool` before readOptions fills the rest, because the session options depend on
// it. An empty `model` means that nothing is chosen yet, while "auto" leaves the choice to the
// network route.
struct launchOptions {
  std::string tool;
  std::string model;
  bool yes = false, gateway = false, config = false;
  std::string via;
  std::vector<std::string> claudeWords;  // --continue / --resume [session], kept in order
  std::vector<std::string> passOn;       // the Claude words, then the words after "--"
};

std::string lowerWord(std::string s) {
  // std::tolower is undefined for negative values, which a plain char can hold for bytes outside
  // ASCII, hence the cast.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool inList(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Reads the words after the tool word; false (with the message written) for a refusal.
bool readOptions(const std::vector<std::string>& args, launchOptions& o, std::ostream& err) {
  std::vector<std::string> after;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // Everything after the first "--" belongs to the tool and is not read as an option here,
      // even if it looks like one.
      after.assign(args.begin() + long(i) + 1, args.end());
      break;
    }
    if (a == "--model" || a == "-m") {
      if (i + 1 >= args.size()) {
        err << "--model 后面要写模型名\n";
        return false;
      }
      o.model = args[++i];
    } else if (a == "--yes" || a == "-y") {
      o.yes = true;
    } else if (a == "--gateway") {
      o.gateway = true;
    } else if (a == "--config") {
      o.config = true;
    } else if (a == "--via") {
      if (i + 1 >= args.size() || args[i + 1].size() < kViaPrefix.size() || !args[i + 1].starts_with(kViaPrefix)) {
        err << "--via 后面要写 http://127.0.0.1:端口\n";
        return false;
      }
      o.via = args[++i];
    } else if (a == "--continue" || a == "-c" || a == "--resume" || a == "-r") {
      if (o.tool != "claude") {
        err << a << " 只用于 claude；其他软件的参数写在 -- 后面\n";
        return false;
      }
      o.claudeWords.push_back(a);
      // The session is optional: "--resume abc" takes both words, while in "--resume --yes" the
      // second word starts with a dash and is read as an option of its own.
      if ((a == "--resume" || a == "-r") && i + 1 < args.size() && !args[i + 1].starts_with("-")) {
        o.claudeWords.push_back(args[++i]);
      }
    } else {
      err << "不认识的参数： " << a << "\n";
      return false;
    }
  }
  // "--resume abc -- -p hi" gives "--resume", "abc", "-p", "hi": the session words go first,
  // wherever they stood before the "--".
  o.passOn = o.claudeWords;
  o.passOn.insert(o.passOn.end(), after.begin(), after.end());
  return true;
}

// A menu needs someone to answer it, so --yes, --config and an input that is not the terminal all
// lead to the default choice.
bool asks(const launchOptions& o, std::istream& in) { return !o.yes && !o.config && isTerminal(in); }

// The menu of this computer's models, "auto", and the network's code models when the
// account can be asked quickly.
std::string menuModel(Store& store, const launchOptions& o, std::istream& in, std::ostream& err) {
  const std::vector<std::string> names = localLaunchNames(store);
  // With no model on this computer the choice is left to networkRoute, which offers the network's
  // models itself.
  if (names.empty()) return "";
  std::vector<std::string> list = names;
  list.push_back("auto");
  // The network is asked only when a menu will be shown. A failure or the five-second limit just
  // leaves its models out, since the local ones are enough to go on.
  if (!store.Key().empty() && asks(o, in)) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond * 5);
    if (auto online = platformIDs(ctx, store)) {
      for (const auto& m : codeModels()) {
        if (online->contains(m) && !inList(list, m)) list.push_back(m);
      }
    }
    cancel();
  }
  const std::string last = lastLaunchModel(store.Dir());
  // The last model is the default only while it is still on offer: with "tiny" and "auto" listed,
  // a last model of "auto" is kept, and one since removed gives "tiny".
  const std::string def = inList(list, last) ? last : list.front();
  if (list.size() > 1 && asks(o, in)) return chooseModel(in, err, list, def);
  return def;
}

// Starts Claude Code on a network model, or with --config prints the lines that would do so. The
// picker settings are written in both cases, because the printed command names that file.
int claudeOnNetwork(Store& store, const launchOptions& o, const std::set<std::string>& online, const std::string& base,
                    const std::string& key, bool direct, const std::string& main, const std::string& small,
                    std::ostream& out, std::ostream& err) {
  std::vector<std::string> entries = claudeEnv(base, key, main, small, contextTokensFor(main));
  auto path = writePickerSettings(store.Dir(), online, main);
  if (!path) {
    err << "没法写 Claude Code 的模型列表设置： " << path.error().message() << "\n";
    return 1;
  }
  if (o.config) {
    printEntries(out, entries, direct);
    out << fmt::format("claude --model {} --settings \"{}\"\n", main, *path);
    return 0;
  }
  // `entries` is not const because this call may add CLAUDE_CONFIG_DIR, so it has to come before
  // runTool.
  auto program = claudeProgram(store.Dir(), entries, false, err);
  if (!program) return 1;
  // Saved only once the program is found; a missing program or --config leaves the saved model as
  // it was.
  saveClaudeModel(store.Dir(), main);
  err << fmt::format("用 {} 启动 Claude Code（后台小任务用 {}）\n", main, small);
  std::vector<std::string> words = {"--model", main, "--settings", *path};
  words.insert(words.end(), o.passOn.begin(), o.passOn.end());
  return runTool(*program, words, entries, err);
}

// Settles address and key first, then the models online, then the model, and hands all of it to
// the tool's launcher. A failure at any of these steps returns 1 before a tool is started.
int networkRoute(Store& store, const launchOptions& o, std::istream& in, std::ostream& out, std::ostream& err) {
  const Config cfg = store.Get();
  bool direct = o.gateway;
  std::string base, key;
  if (!direct) {
    const std::string token = store.LocalToken();
    std::string client;
    // The running client is used only with the interface on and a token present. An address from
    // --via then saves looking the client up.
    if (cfg.LocalAPI && !token.empty()) {
      if (!o.via.empty()) {
        client = o.via;
      } else if (auto running = runningClientOf(store.Dir())) {
        client = running->base;
      }
    }
    if (client.empty()) {
      err << "客户端没有在运行（或本机接口没开），改为直接连网关。\n";
      // Falling back changes the key as well as the address: the block below takes the account key
      // in place of the local token.
      direct = true;
    } else {
      base = client;
      key = token;
    }
  }
  if (direct) {
    if (store.Key().empty()) {
      err << "还没有登录。先打开Tembra注册或登录，或者 echo 你的API密钥 | tembra login。\n";
      return 1;
    }
    // A direct connection would bypass Tor, so the launch stops here and does not quietly expose
    // the computer's address.
    if (cfg.Tor) {
      err << "账户页里开着“经 Tor 访问”，直连网关会暴露这台电脑的地址。先打开客户端（它会走 Tor），或关掉 Tor 再来。\n";
      return 1;
    }
    base = cfg.Gateway;
    while (!base.empty() && base.back() == '/') base.pop_back();
    key = store.Key();
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond * 10);
  auto online = platformIDs(ctx, store);
  cancel();
  // Unlike in menuModel, a failure here ends the launch, because no model can be picked without
  // the online set.
  if (!online) {
    err << "平台的模型暂时拿不到： " << online.error().message() << "\n";
    return 1;
  }
  std::string wanted = o.model;
  const std::string last = lastLaunchModel(store.Dir());
  // The first code model that is online wins, since the list runs from best to worst. If none is
  // online, `wanted` stays empty and pickCodeModels decides.
  if (wanted == "auto") {
    wanted.clear();
    for (const auto& m : codeModels()) {
      if (online->contains(m)) {
        wanted = m;
        break;
      }
    }
  } else if (wanted.empty()) {
    std::vector<std::string> candidates;
    for (const auto& m : codeModels()) {
      if (online->contains(m)) candidates.push_back(m);
    }
    if (!candidates.empty()) {
      // With one candidate, or when nobody can be asked, the default is taken without a menu. A
      // last model that is no longer online gives way to the first candidate.
      const std::string def = inList(candidates, last) ? last : candidates.front();
      wanted = candidates.size() >= 2 && asks(o, in) ? chooseModel(in, err, candidates, def) : def;
    }
  }
  auto picked = pickCodeModels(*online, wanted);
  if (!picked) {
    err << picked.error().message() << "\n";
    return 1;
  }
  const auto& [main, small] = *picked;
  if (o.tool == "codex") return launchCodex(store, base, key, main, o.config, direct, o.passOn, out, err);
  if (o.tool != "claude") {
    // std::stoll throws on text that does not start with a number, so contextTokensFor has to
    // return digits for any model that gets here.
    const launchTarget t{base, key, main, std::stoll(contextTokensFor(main)), 32000, direct};
    return launchChatTool(store, o.tool, o.config, o.passOn, out, t, err);
  }
  return claudeOnNetwork(store, o, *online, base, key, direct, main, small, out, err);
}

// Takes the model from the command line, then from the last Claude session when one is continued,
// then from the menu. A name found on this computer is launched locally; the rest goes to the
// network.
int launchOnce(Store& store, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
               std::ostream& err) {
  if (args.empty()) {
    out << kLaunchToolList;
    return 0;
  }
  launchOptions o;
  o.tool = lowerWord(args[0]);
  if (!inList(launchToolWords(), o.tool)) {
    err << kLaunchUsage;
    return 2;
  }
  if (!readOptions(args, o, err)) return 2;
  // Comes before the menu, so that a continued session keeps its model without asking. If none is
  // saved, the model stays empty and the menu follows.
  if (!o.claudeWords.empty() && o.model.empty() && !o.gateway) o.model = lastClaudeModel(store.Dir());
  if (o.model.empty() && !o.gateway) o.model = menuModel(store, o, in, err);
  // "auto" is not looked up locally, and --gateway skips this computer altogether. A name without
  // a local match is not an error yet: networkRoute tries it next.
  if (o.model != "auto" && !o.gateway) {
    if (auto local = localLaunchModel(store, o.model)) {
      if (o.tool == "claude") return launchLocalClaude(store, o.via, o.config, o.passOn, out, *local, err);
      return launchLocalTool(store, o.tool, o.via, o.config, o.passOn, *local, out, err);
    }
  }
  return networkRoute(store, o, in, out, err);
}

}  // namespace

// Handles --hold around launchOnce: takes the flag out, runs the launch on the process's own
// streams and waits for Enter, so that a window opened for it stays readable.
int cliLaunch(Store& store, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
              std::ostream& err) {
  auto cut = std::find(args.begin(), args.end(), "--");
  // The search stops at "--", so a --hold meant for the tool is passed on. Without a "--", `cut`
  // is the end of the words.
  auto hold = std::find(args.begin(), cut, "--hold");
  if (hold == cut) return launchOnce(store, args, in, out, err);
  std::vector<std::string> rest(args.begin(), hold);
  rest.insert(rest.end(), hold + 1, args.end());
  // Text still buffered in the caller's streams has to go out before ownConsole, as the code below
  // writes to the standard streams.
  out.flush();
  err.flush();
  ownConsole();
  // The words are one shorter on each call, so the recursion ends even if --hold is given twice.
  const int code = cliLaunch(store, rest, std::cin, std::cout, std::cerr);
  std::cout.flush();
  std::cerr << fmt::format("\n已结束（代码 {}）。按回车关闭这个窗口。", code);
  std::cerr.flush();
  std::string line;
  // Returns at once when the input is closed, so the exit code still reaches the caller.
  std::getline(std::cin, line);
  return code;
}

}  // namespace client

// What every tool launch shares: the tables, the menu, the environment, running a tool,
// Claude Code's picker settings and its separate folder.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_loose.h"
#include "base/proc.h"
#include "base/strings.h"
#include "client/clibase/cli_text.h"
#include "client/settings/brand.h"
#include "client/tools/launch.h"
#include "client/tools/shell_lines.h"

// Holds the steps that launches of the different tools are put together from. A model is taken
// from a menu or from the names online, and is then turned into environment entries and, for
// Claude Code, a picker file. claudeProgram finds the executable and may add one more entry, so it
// comes before runTool, which lays the entries over this process's environment, starts the tool
// and waits for it. A launch that just shows its settings sends the entries to printEntries
// instead. The tables are built on first use and do not change afterwards.
extern char** environ;

namespace client {
namespace {

std::string upperName(std::string s) {
  // The cast matters: toupper is undefined for negative values, which a plain char can hold for
  // bytes outside ASCII.
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? home : "";
}

}  // namespace

const std::vector<std::string>& launchToolWords() {
  static const std::vector<std::string> kTools = {"claude", "codex", "opencode", "droid", "dsh"};
  return kTools;
}

const std::map<std::string, std::string>& launchToolNames() {
  static const std::map<std::string, std::string> kNames = {{"claude", "Claude Code"},
                                                            {"codex", "Codex"},
                                                            {"opencode", "OpenCode"},
                                                            {"droid", "Droid"},
                                                            {"dsh", "DeepSeek Harness"}};
  return kNames;
}

const std::map<std::string, std::string>& installCommands() {
  static const std::map<std::string, std::string> kInstall = {
      {"claude", "npm install -g @anthropic-ai/claude-code"},
      {"codex", "npm install -g @openai/codex"},
      {"opencode", "npm install -g opencode-ai"},
      {"droid", fmt::format("curl -fsSL {} | sh", DroidInstallScript())},
      {"dsh", "npm install -g @deepseek-ai/dsh（需要 Node 24.9 以上）"},
  };
  return kInstall;
}

const std::vector<std::string>& codeModels() {
  // The order is a preference: pickCodeModels takes the first of these that is online, and
  // pickerSettings lists them in this order.
  static const std::vector<std::string> kModels = {"deepseek-v4.1", "deepseek-v4.1-flash"};
  return kModels;
}

const std::map<std::string, launchMenuEntry>& launchModelMenu() {
  // Supplies titles and notes only. A model without a row here can still be chosen and is shown
  // under its id.
  static const std::map<std::string, launchMenuEntry> kMenu = {
      {"deepseek-v4.1", {"DeepSeek V4.1", "The strongest here; about 128k of context"}},
      {"deepseek-v4.1-flash", {"DeepSeek V4.1 Flash", "Faster, for simpler work; about 128k of context"}},
      {"qwen3.8-27b", {"Qwen3.8 27B", "A smaller model"}},
      {"chat-strong", {"Strong chat model", "Chosen by the network"}},
  };
  return kMenu;
}

std::string chooseModel(std::istream& in, std::ostream& out, const std::vector<std::string>& models,
                        const std::string& def) {
  out << "选一个模型（直接回车 = 带 * 的那个）：\n";
  const auto& menu = launchModelMenu();
  for (size_t i = 0; i < models.size(); ++i) {
    auto it = menu.find(models[i]);
    const std::string title = it != menu.end() ? it->second.title : models[i];
    const std::string note = it != menu.end() ? it->second.note : "";
    out << fmt::format(" {} {}) {} {}\n", models[i] == def ? "*" : " ", i + 1, padRight(title, 22), note);
  }
  out << "> ";
  out.flush();
  std::string line;
  // At the end of input the line stays empty, which leads to the default just as pressing Enter
  // does.
  std::getline(in, line);
  const std::string typed(base::TrimSpace(line));
  // Digits only and at most nine of them, so the number is at most 999999999 and std::stol can't
  // overflow or throw.
  if (!typed.empty() && std::all_of(typed.begin(), typed.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      typed.size() < 10) {
    const long n = std::stol(typed);
    // Rows are counted from 1. A number outside the list, such as 0 or 9 among four rows, falls
    // through to the comparison by id and then to the default.
    if (n >= 1 && size_t(n) <= models.size()) return models[size_t(n) - 1];
  }
  if (std::find(models.begin(), models.end(), typed) != models.end()) return typed;
  return def;
}

bool isTerminal(std::istream& in) {
  // A stream other than std::cin, such as a string stream, has no terminal behind it, so the
  // descriptor is not even looked at.
  if (&in != &std::cin) return false;
  struct stat st{};
  return ::fstat(STDIN_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

base::Result<std::pair<std::string, std::string>> pickCodeModels(const std::set<std::string>& online,
                                                                  const std::string& wanted) {
  std::string main;
  if (!wanted.empty()) {
    // A model asked for by name is never replaced by another one; if it is offline the launch
    // fails with this message.
    if (!online.contains(wanted)) return base::Error(fmt::format("网络上现在没有模型 \"{}\"；用 tembra models 看有哪些", wanted));
    main = wanted;
  } else {
    for (const auto& m : codeModels()) {
      if (online.contains(m)) {
        main = m;
        break;
      }
    }
    if (main.empty()) {
      std::string all;
      for (const auto& id : online) all += (all.empty() ? "" : " ") + id;  // a std::set is in byte order
      std::string tried;
      for (const auto& m : codeModels()) tried += (tried.empty() ? "" : "、") + m;
      return base::Error(fmt::format("没有适合写代码的模型在线（找过 {}）；用 --model 指定一个，现有：{}", tried, all));
    }
  }
  std::string small = main;
  // The small model changes only within the same family: "deepseek-v4.1" is paired with the Flash
  // model when that is online, while "qwen3.8-27b" is paired with itself.
  if (online.contains("deepseek-v4.1-flash") && main.starts_with("deepseek")) small = "deepseek-v4.1-flash";
  return std::pair{main, small};
}

std::string pickerSettings(const std::set<std::string>& online, const std::string& first) {
  std::vector<std::string> order;
  // Skips models that are offline or already listed, so `first` leads and does not appear again
  // among the code models. For a local launch just the one local name passes.
  auto add = [&](const std::string& m) {
    if (online.contains(m) && std::find(order.begin(), order.end(), m) == order.end()) order.push_back(m);
  };
  add(first);
  for (const auto& m : codeModels()) add(m);
  // The ordered type keeps the keys in the order they are set, so the same models give the same
  // text each time.
  nlohmann::ordered_json options = nlohmann::ordered_json::array();
  const auto& menu = launchModelMenu();
  for (const auto& m : order) {
    nlohmann::ordered_json row;
    auto it = menu.find(m);
    row["model"] = m;
    row["label"] = it != menu.end() ? it->second.title : m;
    if (it != menu.end() && !it->second.note.empty()) row["description"] = it->second.note;
    options.push_back(std::move(row));
  }
  nlohmann::ordered_json picker;
  picker["options"] = std::move(options);
  picker["replaceBuiltInOptions"] = true;
  nlohmann::ordered_json doc;
  doc["modelPicker"] = std::move(picker);
  return base::json::Indented(doc, "  ");
}

base::Result<std::string> writePickerSettings(const std::string& data, const std::set<std::string>& online,
                                              const std::string& first) {
  const std::string path = base::fs::Join(data, "claude-launch-settings.json");
  // Written under one fixed name, so each launch replaces the picker of the one before. Mode 0600
  // leaves it to the user alone.
  if (auto w = base::fs::WriteAtomic(path, pickerSettings(online, first), 0600); !w) return w.error();
  return path;
}

// Returns a separate settings folder and the reason for it, or two empty strings when the user's
// own settings can stay in use. It looks in the folder Claude Code would read: CLAUDE_CONFIG_DIR
// if set and not empty, otherwise .claude in the home folder.
std::pair<std::string, std::string> claudeHome(const std::string& data) {
  std::string folder;
  if (const char* own = std::getenv("CLAUDE_CONFIG_DIR"); own != nullptr && *own != '\0') {
    folder = own;
  } else {
    const std::string home = homeFolder();
    if (home.empty()) return {};
    folder = base::fs::Join(home, ".claude");
  }
  const std::string settings = base::fs::Join(folder, "settings.json");
  auto text = base::fs::ReadFile(settings);
  // A missing or unreadable settings file, like one that isn't an object or has no "env" object,
  // counts as no conflict.
  if (!text) return {};
  nlohmann::json doc = base::json::ParseLoose(*text);
  if (!doc.is_object()) return {};
  auto env = doc.find("env");
  if (env == doc.end() || !env->is_object()) return {};
  for (const auto& [name, value] : env->items()) {
    // One such name in any letter case is enough, because values in that file would override the
    // environment this launch sets.
    if (upperName(name).starts_with("ANTHROPIC_")) {
      return {base::fs::Join(data, "claude-home"), name + " 已经写在 " + settings + " 里"};
    }
  }
  return {};
}

// Lays `set` over `env`, comparing names without regard to case. With "path=/a" and "HOME=/h" in
// `env` and "PATH=/b" in `set`, the result is "HOME=/h", "PATH=/b", so a name can't arrive with
// two values.
std::vector<std::string> withEnv(const std::vector<std::string>& env, const std::vector<std::string>& set) {
  std::set<std::string> names;
  for (const auto& e : set) names.insert(upperName(e.substr(0, e.find('='))));
  std::vector<std::string> out;
  for (const auto& e : env) {
    const size_t eq = e.find('=');
    // Lines with no name before "=" can't be matched against anything and are passed on as they
    // are.
    if (eq == std::string::npos || eq == 0 || !names.contains(upperName(e.substr(0, eq)))) out.push_back(e);
  }
  out.insert(out.end(), set.begin(), set.end());
  return out;
}

std::string contextTokensFor(const std::string& model) { return model.starts_with("deepseek") ? "120000" : "14000"; }

std::vector<std::string> claudeEnv(const std::string& base, const std::string& key, const std::string& model,
                                   const std::string& small, const std::string& contextTokens) {
  // The empty ANTHROPIC_API_KEY has a purpose: withEnv drops the inherited value of a name set
  // here, so a key from the user's shell doesn't reach the tool beside the token.
  return {"ANTHROPIC_BASE_URL=" + base,
          "ANTHROPIC_AUTH_TOKEN=" + key,
          "ANTHROPIC_API_KEY=",
          "ANTHROPIC_MODEL=" + model,
          "ANTHROPIC_DEFAULT_OPUS_MODEL=" + model,
          "ANTHROPIC_DEFAULT_SONNET_MODEL=" + model,
          "ANTHROPIC_DEFAULT_HAIKU_MODEL=" + small,
          "ANTHROPIC_SMALL_FAST_MODEL=" + small,
          "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
          "CLAUDE_CODE_ATTRIBUTION_HEADER=0",
          "CLAUDE_CODE_MAX_CONTEXT_TOKENS=" + contextTokens};
}

std::optional<std::string> claudeProgram(const std::string& data, std::vector<std::string>& entries, bool local,
                                         std::ostream& err) {
  auto program = findTool("claude");
  if (!program) {
    err << "没有找到 claude。先安装：" << installCommands().at("claude") << "；也可以用 --config 只打印设置。\n";
    return std::nullopt;
  }
  auto [folder, note] = claudeHome(data);
  // No conflict in the user's settings: the tool runs with its usual folder and `entries` stays as
  // it came.
  if (folder.empty()) return program;
  if (auto made = base::fs::MkdirAll(folder, 0700); !made) {
    err << "没法建 Claude Code 的独立配置目录： " << made.error().message() << "\n";
    return std::nullopt;
  }
  // Changes the caller's list, which is how the folder reaches runTool.
  entries.push_back("CLAUDE_CONFIG_DIR=" + folder);
  if (local) {
    err << fmt::format("注意：{}，这次用独立的配置目录 {}。\n", note, folder);
  } else {
    err << fmt::format("注意：{}，会盖掉这里的设置，所以这次用独立的配置目录 {}（你原来的设置、钩子和记忆不受影响，但这次不会用到）。\n",
                       note, folder);
  }
  return program;
}

std::optional<std::string> findTool(const std::string& name) {
  auto path = base::proc::LookPath(name);
  if (!path) return std::nullopt;
  return *path;
}

int runTool(const std::string& path, const std::vector<std::string>& words, const std::vector<std::string>& entries,
            std::ostream& err) {
  std::vector<std::string> own;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) own.emplace_back(*e);
  // The launch's entries win over variables of the same name inherited from the user's shell.
  std::vector<std::string> env = withEnv(own, entries);
  std::vector<char*> argv, envp;
  std::string arg0 = path;
  argv.push_back(arg0.data());
  // The spawn wants pointers to writable text, so the words are copied. `arg0`, `args` and `env`
  // must stay unchanged until it has run.
  std::vector<std::string> args = words;
  for (auto& w : args) argv.push_back(w.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The tool owns the terminal while it runs: it stays in this process's group so it can
  // read the keyboard, and a Ctrl+C is its to handle; this process only waits.
  struct sigaction ignore{}, oldInt{}, oldQuit{};
  // Otherwise a Ctrl+C meant for the tool would also end this process, and the shell would take
  // the terminal back while the tool was still running.
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGINT, &ignore, &oldInt);
  ::sigaction(SIGQUIT, &ignore, &oldQuit);
  // Ignored signals stay ignored across an exec, so without these attributes the tool would start
  // deaf to Ctrl+C. They put SIGINT and SIGQUIT back to their defaults in the child alone.
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t defaults;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGINT);
  ::sigaddset(&defaults, SIGQUIT);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  // Empties the buffers first, so notices written before the launch appear ahead of the tool's own
  // output.
  std::cout.flush();
  std::cerr.flush();
  err.flush();
  pid_t pid = -1;
  // The tool is the user's program and makes the user's files: it gets the user's file
  // creation mask, not the one this program keeps for its data folder. The spawn copies
  // the mask in force, and nothing else of this command makes files meanwhile.
  const std::optional<mode_t> userMask = base::fs::UserFileMask();
  const mode_t ownMask = userMask ? ::umask(*userMask) : 0;
  // Runs the path as given, without searching PATH. A failure comes back as the return value and
  // not in errno, hence strerror(started) below.
  const int started = ::posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(), envp.data());
  if (userMask) ::umask(ownMask);
  ::posix_spawnattr_destroy(&attr);
  // Stays 1 when the tool can't be started or waited for.
  int code = 1;
  if (started != 0) {
    err << "启动失败： " << std::strerror(started) << "\n";
  } else {
    int status = 0;
    pid_t got;
    // A signal handled by this process can interrupt the wait; without the retry the tool would be
    // left running and its exit code lost.
    do {
      got = ::waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      err << "启动失败： " << std::strerror(errno) << "\n";
    } else {
      // A tool ended by a signal has no exit code and is reported as -1.
      code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
  }
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGQUIT, &oldQuit, nullptr);
  return code;
}

void printEntries(std::ostream& out, const std::vector<std::string>& entries, bool hideKey) {
  for (const auto& e : entries) {
    const size_t eq = e.find('=');
    const bool key = hideKey && e.starts_with("ANTHROPIC_AUTH_TOKEN=");
    // Splits at the first "=", so a value that contains "=" itself stays whole. An entry therefore
    // has to have the form NAME=value. With `hideKey` the token's value is replaced by a
    // placeholder and the other entries are printed as they are.
    out << shellExport(e.substr(0, eq), key ? "<你的 API 密钥>" : std::string_view(e).substr(eq + 1)) << "\n";
  }
}

}  // namespace client

// `tembra launch <tool>`: starts a coding tool (Claude Code, Codex, OpenCode, Droid or
// DeepSeek Harness) set up for one model, of the network or of this computer, and waits
// for it. Everything the tool needs goes on its command line, into its environment, or
// into files of the data folder; the user's own settings of the tool are left alone
// (Droid's settings file aside, which takes one entry and keeps a daily backup).
//
//   int code = client::cliLaunch(store, {"claude", "--model", "deepseek-v4.1"}, std::cin, std::cout, std::cerr);
//
// The page server's launch button runs the launcher in a new terminal with
// "launch <tool> --model <m> --yes --hold --via http://127.0.0.1:<port>".
//
// The tools run on this process's own standard streams, never on the streams handed to
// cliLaunch: they need the terminal itself.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "client/models/local_model.h"
#include "client/settings/store.h"
#include "client/tools/launch_state.h"

namespace client {

// The usage of the word, shown on a wrong command line and asked for with -h.
inline constexpr std::string_view kLaunchUsage =
    "用法：tembra launch claude|codex|opencode|droid|dsh [--model 模型] [--yes] [--gateway] [--config] "
    "[--continue|--resume [会话]] [-- 给它的参数]\n";

// ---- Tables ----

// The tool words, in the order they are offered (the page server has its own
// launchTools, the tools as the page shows them).
const std::vector<std::string>& launchToolWords();
// Tool word to display name, and to the install hint shown when the tool is missing.
const std::map<std::string, std::string>& launchToolNames();
const std::map<std::string, std::string>& installCommands();
// The network models preferred for coding, best first.
const std::vector<std::string>& codeModels();
struct launchMenuEntry {
  std::string title, note;
};
// Network model ID to its title and note in the menus and in Claude Code's picker.
const std::map<std::string, launchMenuEntry>& launchModelMenu();

// Where a tool sends its requests, as the network and local routes settle it.
struct launchTarget {
  std::string base;  // without a trailing "/"; the tools get base + "/v1"
  std::string key;
  std::string model;
  int64_t window = 0;
  int64_t outputLimit = 0;
  bool direct = false;  // straight to the gateway with the account key
};

// ---- The command ----

int cliLaunch(Store& store, const std::vector<std::string>& args, std::istream& in, std::ostream& out,
              std::ostream& err);

// The numbered menu on `out`, the answer read from `in`.
std::string chooseModel(std::istream& in, std::ostream& out, const std::vector<std::string>& models,
                        const std::string& def);
// Whether `in` is this process's standard input and that is a character device.
bool isTerminal(std::istream& in);

// The main model and its small companion for the online set.
base::Result<std::pair<std::string, std::string>> pickCodeModels(const std::set<std::string>& online,
                                                                  const std::string& wanted);
std::string pickerSettings(const std::set<std::string>& online, const std::string& first);
base::Result<std::string> writePickerSettings(const std::string& data, const std::set<std::string>& online,
                                              const std::string& first);

// The separate Claude Code folder and the note why, when the user's Claude settings would
// override the environment given here; two empty texts otherwise.
std::pair<std::string, std::string> claudeHome(const std::string& data);

// `env` without the names that `set` gives (compared in upper case), then `set`.
std::vector<std::string> withEnv(const std::vector<std::string>& env, const std::vector<std::string>& set);

std::string contextTokensFor(const std::string& model);
std::vector<std::string> claudeEnv(const std::string& base, const std::string& key, const std::string& model,
                                   const std::string& small, const std::string& contextTokens);

// Claude Code's program, with CLAUDE_CONFIG_DIR added to `entries` (and the note
// written) when the user's Claude settings need the separate folder; none, with the
// message written, when claude is missing or the folder cannot be made. `local` picks
// the shorter note of a launch on a model of this computer.
std::optional<std::string> claudeProgram(const std::string& data, std::vector<std::string>& entries, bool local,
                                         std::ostream& err);

// The program on the search path, when there is an executable file of that name.
std::optional<std::string> findTool(const std::string& name);
// Runs the program with `words` on this process's standard streams and this process's
// environment with `entries` over it; its exit code, -1 when a signal ended it, and 1
// after "启动失败：" when it could not start.
int runTool(const std::string& path, const std::vector<std::string>& words, const std::vector<std::string>& entries,
            std::ostream& err);
// Claude Code's entries as shell lines; `hideKey` prints a placeholder for the account
// key, which is never shown.
void printEntries(std::ostream& out, const std::vector<std::string>& entries, bool hideKey);

// ---- Codex, OpenCode, Droid and DeepSeek Harness ----

std::vector<std::string> codexArgs(const std::string& base, const std::string& model, int64_t window);
int launchCodex(Store& store, const std::string& base, const std::string& key, const std::string& model, bool config,
                bool direct, const std::vector<std::string>& words, std::ostream& out, std::ostream& err);
int runCodex(Store& store, bool config, const std::vector<std::string>& words, std::ostream& out, std::ostream& err,
             const launchTarget& t);
int launchChatTool(Store& store, const std::string& tool, bool config, const std::vector<std::string>& words,
                   std::ostream& out, const launchTarget& t, std::ostream& err);
// The line that sets TEMBRA_API_KEY: a placeholder on the direct route, the local token
// read from its file otherwise.
std::string keyLine(Store& store, bool direct);
std::string openCodeConfig(const launchTarget& t);

base::Result<std::string> droidSettings(std::string_view old, const launchTarget& t);
base::Result<std::string> droidSettingsPath();
base::Result<std::string> writeDroidSettings(const launchTarget& t);

int launchDsh(Store& store, bool config, const std::vector<std::string>& words, std::ostream& out, std::ostream& err,
              const launchTarget& t);
std::string dshPatch(const launchTarget& t);
std::string dshHome(Store& store);
std::vector<std::string> dshEnv(const std::string& home);

// ---- Models of this computer ----

std::vector<std::string> localLaunchNames(Store& store);
std::optional<LocalModel> localLaunchModel(Store& store, const std::string& name);
int64_t localWindow(const LocalModel& m);

struct localRoute {
  std::string base, key, name;
  bool throughClient = false;
  bool ok = false;
};
localRoute resolveLocal(Store& store, const std::string& via, bool config, std::ostream& err, const LocalModel& m);
std::vector<std::string> localClaudeEnv(const std::string& base, const std::string& key, const std::string& name,
                                        int64_t window);
std::string localWay(const LocalModel& m);
std::vector<std::string> localClaudeArgs(const std::string& name, const std::string& path,
                                         const std::vector<std::string>& words);
int launchLocalClaude(Store& store, const std::string& via, bool config, const std::vector<std::string>& words,
                      std::ostream& out, const LocalModel& m, std::ostream& err);
int launchLocalTool(Store& store, const std::string& tool, const std::string& via, bool config,
                    const std::vector<std::string>& words, const LocalModel& m, std::ostream& out, std::ostream& err);

}  // namespace client

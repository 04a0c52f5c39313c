#include "client/cli/cli.h"

#include <algorithm>
#include <array>
#include <ostream>

#include "client/cli/email.h"
#include "client/cli/local_cmd.h"
#include "client/settings/brand.h"
#include "client/settings/datadir.h"
#include "client/settings/store.h"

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
  return !normalizeEmail(word).empty();
}

bool IsCLI(const std::vector<std::string>& args) {
  size_t i = commandAt(args);
  if (i >= args.size()) return false;
  return isCommandWord(args[i]) || isEmailArg(args[i]);
}

namespace {

// The data folder of a command: the last leading "-data", else the default folder.
base::Result<std::string> dataDirOf(const std::vector<std::string>& args) {
  std::string dir;
  for (size_t i = 1; i + 1 < args.size() && args[i] == "-data"; i += 2) dir = args[i + 1];
  if (!dir.empty()) return dir;
  auto config = userConfigDir();
  if (!config) return config.error();
  return defaultDataDir(*config, {});
}

}  // namespace

int RunCLI(const std::vector<std::string>& args, std::istream&, std::ostream& out, std::ostream& err) {
  std::string word;
  if (args.size() > 1 && args[1] == "terminal-path") {
    word = "terminal-path";
  } else if (size_t i = commandAt(args); i >= args.size()) {
    word = "help";
  } else if (isEmailArg(args[i])) {
    word = "join";
  } else if (isCommandWord(args[i])) {
    word = args[i];
  } else {
    return 2;
  }
  if (word == "local") {
    auto dir = dataDirOf(args);
    if (!dir) {
      err << dir.error().message() << "\n";
      return 1;
    }
    auto store = OpenStore(*dir, kDefaultGateway);
    if (!store) {
      err << store.error().message() << "\n";
      return 1;
    }
    const size_t at = commandAt(args) + 1;
    const int code = cliLocalAPI(**store, std::vector<std::string>(args.begin() + long(std::min(at, args.size())), args.end()),
                                 out, err);
    out.flush();
    err.flush();
    return code;
  }
  err << word << ": not available in this build\n";
  err.flush();
  return 1;
}

}  // namespace client

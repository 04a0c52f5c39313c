// The command line inside the client core: `tembramesh-core models`, `tembramesh-core -data
// D run`, `tembramesh-core you@example.com`. The entry asks IsCLI before it parses its own
// flags; a command runs through RunCLI and the process ends with its code.
//
// The words this build carries: "help", "key"/"keys", "join" (or an e-mail address),
// "status", "login", "share", "local", "connect", "launch", "square", "app", "autopilot",
// "service",
// and the model words "models"/"list", "run", "presets", "create", "pull", "rm", "cp",
// "ps", "show" and "stop", and "agent" once the entry has handed it in. Every other command word says "<word>: not available in
// this build" on standard error and ends with 1; a word that is not a command is refused with
// the nearest command word and ends with 2. "-h", "-help" or "--help" anywhere after a word
// (before a "--") prints that word's usage, or its sub-word's rows, and ends with 0. The
// entry also runs a word that stands after any of the client's own flags, through RunCLI
// with `reach.gateway` set from "-gateway".
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/cli/cli_share.h"
#include "client/settings/store.h"

namespace client {

// The 27 first words that select command mode, compared exactly (case included).
bool isCommandWord(std::string_view word);

// Whether a first word stands for joining an account with that e-mail address.
bool isEmailArg(std::string_view word);

// Whether this run is a command. `args` is the whole argument list, program first; only
// leading pairs of exactly "-data" and a folder are skipped before the command word.
bool IsCLI(const std::vector<std::string>& args);

// The data folder of a command and its arguments without the "-data" pairs, wherever
// they stand (a later pair wins; a last "-data" with nothing after it stays). Without a
// named folder, the default one; `err` is set when the user has no configuration folder.
struct CLIArgs {
  std::string data;
  std::vector<std::string> rest;
  std::optional<base::Error> err;
};
CLIArgs cliDataDir(const std::vector<std::string>& args);

// The word "agent": the agents live above the command line, so the program's entry hands
// their command in here before RunCLI. Unset, "agent" is not available in this build.
using cliAgentFunc =
    std::function<int(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err)>;
cliAgentFunc& cliAgentCommand();

// Runs one command and returns the exit code; `args` is the whole argument list.
int RunCLI(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
           const cliReach& reach = {});
// RunCLI with the running client looked for, and the GPUs found, where `reach` says.
int runCommand(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
               const cliReach& reach = {});

}  // namespace client

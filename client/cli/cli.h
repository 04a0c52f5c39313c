// The command line inside the client core: `tembramesh-core models`, `tembramesh-core -data
// D run`, `tembramesh-core you@example.com`. The entry asks IsCLI before it parses its own
// flags; a command runs through RunCLI and the process ends with its code.
//
// This build knows which words are commands, but carries none of them yet: each one says
// "<word>: not available in this build" on standard error and ends with 1.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace client {

// The 27 first words that select command mode, compared exactly (case included).
bool isCommandWord(std::string_view word);

// Whether a first word stands for joining an account with that e-mail address.
bool isEmailArg(std::string_view word);

// Whether this run is a command. `args` is the whole argument list, program first; only
// leading pairs of exactly "-data" and a folder are skipped before the command word.
bool IsCLI(const std::vector<std::string>& args);

// Runs one command and returns the exit code; `args` is the whole argument list.
int RunCLI(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace client

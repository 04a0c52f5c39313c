// The usage text of `garnock` and the dispatch of its first argument to a subcommand.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace garnock {

// A subcommand gets the arguments after its word and returns the process exit code.
using Subcommand = int (*)(const std::vector<std::string>& args);

// The usage text: "usage:", one line per subcommand this build runs and a closing line on
// -h, without a final newline.
std::string UsageText();

// Writes the usage text to standard error and ends the process with exit code 2.
[[noreturn]] void usage();

// The answer to a first argument that is no subcommand: a line naming it that runs into
// the usage text, without a final newline.
std::string UnknownWordText(std::string_view word);

// The subcommand of a word, or null when the word is not one: words are looked up by
// their length first, then compared in full (case matters).
Subcommand Lookup(std::string_view word);

// The process entry: argv[1] is the subcommand word; "-h", "-help", "--help" or "help"
// there prints the usage text on standard output and returns 0. Returns the exit code.
int Main(int argc, char** argv);

}  // namespace garnock

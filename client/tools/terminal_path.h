// "terminal-path add|remove": puts the launcher's folder on the user's command path, or
// takes it off, so that "tembra" can be typed in any terminal. On Linux the user's own
// command folder is "~/.local/bin", which Debian's login profile puts on PATH; the command
// keeps a symbolic link "tembra" there to this install's "bin/tembra".
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/error.h"

namespace client {

struct TermPathChange {
  std::string folder;  // the launcher's folder, "bin" beside the core
  bool changed = false;
};

// Adds or removes the link in "<home>/.local/bin" to "<binDir>/tembra". Adding replaces a
// link to another install and refuses anything else of that name; removing takes away
// only a link to this install.
base::Result<TermPathChange> setTermPath(bool add, const std::string& binDir, const std::string& home);

// The command with its arguments (after "terminal-path"); returns the exit code.
int cliTerminalPath(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace client

// Starts the core in the launcher's place and waits for it to end.
//
// The core shares everything a terminal gives the launcher: standard input, output and
// error, the environment and the process group. The group matters: only the terminal's
// foreground group gets Ctrl+C, and a process outside it that reads from the terminal is
// stopped by SIGTTIN. That is why this does not go through base::proc, which gives every
// child a group of its own.
//
//   sigset_t defaults = IgnoreInterrupts();
//   base::Result<int> code = RunCore("/opt/tembra/tembramesh-core", {"status"}, defaults);
#pragma once

#include <signal.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace client::launcher {

// Runs `core` with `args` (after the program name) and returns the code the launcher ends
// with: the core's exit code, or 128 plus the signal's number when a signal ended it, as
// shells report it. `atDefault` are the signals the core starts with at their default
// action. The error is the system's text for a failed start or wait.
base::Result<int> RunCore(const std::string& core, const std::vector<std::string>& args, const sigset_t& atDefault);

}  // namespace client::launcher

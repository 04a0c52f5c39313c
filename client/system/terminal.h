// Opening the console launcher ("tembra" in the folder "bin" beside the core) in a new
// terminal window. The window belongs to the user, not to the client: it is started in a
// session of its own, without a parent-death signal, and outlives the client.
//
//   if (auto r = client::openTerminalOS(home, {"-data", data, "launch", "claude"}); !r) ...
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace client {

// The terminal program: Debian's alternative for the user's chosen terminal, which runs
// the program after "-e" with its arguments.
inline constexpr const char* kTerminalProgram = "x-terminal-emulator";

// "bin/tembra" in the folder of the running program.
base::Result<std::string> launcherPath();

// Runs `terminal` with "-e", `launcher` and `args` as an argument list (never through a
// shell) in `dir`, and lets it go. Fails with "找不到终端命令 <launcher>，请重新安装Tembra"
// when the launcher is missing, "没能打开终端窗口：<cause>" when the terminal cannot start.
base::Result<void> openTerminalWith(const std::string& terminal, const std::string& launcher, const std::string& dir,
                                    const std::vector<std::string>& args);

// openTerminalWith the usual terminal and this install's launcher.
base::Result<void> openTerminalOS(const std::string& dir, const std::vector<std::string>& args);

}  // namespace client

/*
 * Starts a terminal program on the launcher. openTerminalOS finds the launcher and passes it to
 * openTerminalWith, which checks it, builds the argument list and starts the child; an error at
 * any step goes back to the caller.
 */
#include "client/system/terminal.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/proc.h"
#include "client/settings/self_path.h"

namespace client {

base::Result<std::string> launcherPath() {
  auto dir = launcherDir();
  if (!dir) return dir.error();
  return base::fs::Join(*dir, "tembra");
}

base::Result<void> openTerminalWith(const std::string& terminal, const std::string& launcher, const std::string& dir,
                                    const std::vector<std::string>& args) {
  struct stat st{};
  // Checked first because a terminal could start well and only then find nothing to run. A folder
  // of that name counts as missing too.
  if (::stat(launcher.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return base::Error("找不到终端命令 " + launcher + "，请重新安装Tembra");
  }
  base::proc::Command cmd{.path = terminal, .args = {"-e", launcher}, .dir = dir};
  // With {"-data", "a b"} the child gets four arguments: -e, the launcher, -data and "a b", its
  // space intact.
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.output = base::proc::Output::kNull;  // in desktop mode the standard output is the line protocol
  cmd.newSession = true;
  auto started = base::proc::StartReleased(cmd);
  if (!started) return base::Error("没能打开终端窗口：" + started.error().message());
  return base::Ok();
}

base::Result<void> openTerminalOS(const std::string& dir, const std::vector<std::string>& args) {
  auto launcher = launcherPath();
  if (!launcher) return launcher.error();
  return openTerminalWith(kTerminalProgram, *launcher, dir, args);
}

}  // namespace client

/*
 * Fills in a process command with its output discarded and reports only whether the start
 * succeeded.
 */
#include "client/update/app_start.h"

#include "base/proc.h"

namespace client {

base::Result<void> start(const std::string& program, const std::vector<std::string>& args) {
  base::proc::Command cmd{.path = program, .args = args};
  size_t slash = program.find_last_of('/');
  // "/app" gives "/" and not an empty folder; a bare name leaves the folder unset.
  if (slash != std::string::npos) cmd.dir = slash == 0 ? "/" : program.substr(0, slash);
  cmd.output = base::proc::Output::kNull;
  auto pid = base::proc::StartReleased(cmd);
  if (!pid) return pid.error();
  return base::Ok();
}

}  // namespace client

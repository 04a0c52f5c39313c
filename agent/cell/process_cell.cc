#include "agent/cell/process_cell.h"

#include <signal.h>

#include <atomic>
#include <memory>

#include "agent/cell/runner.h"

namespace agent {

base::Result<ExecResult> ProcessCell::Exec(const base::Context& ctx, const ExecRequest& req) {
  // The shell dies with its owner: an executor killed from outside (as a stop kills it)
  // must not leave the command writing into the workspace; what the command itself put in
  // the background is no more tied to the run here than anywhere else on the host.
  base::proc::Command cmd{.path = "sh", .args = {"-c", req.Command}, .dir = Dir, .parentDeathSignal = SIGKILL};
  // Every child of base::proc leads a process group of its own, numbered by its pid.
  auto group = std::make_shared<std::atomic<pid_t>>(0);
  auto onStart = [group](pid_t pid) { group->store(pid); };
  auto onStop = [group] {
    if (pid_t g = group->load(); g > 0) ::kill(-g, SIGKILL);
  };
  return runCommand(ctx, std::move(cmd), req.Timeout, onStart, onStop, Limits.guard(Dir));
}

}  // namespace agent

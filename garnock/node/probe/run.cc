#include "garnock/node/probe/run.h"

#include <csignal>

#include "base/fs.h"
#include "base/proc.h"

namespace garnock {

RunOutput run(const base::Context& ctx, bool combined, const std::string& program,
              const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
  auto [limited, cancel] = base::WithTimeout(ctx, base::kSecond * 300);
  base::proc::Command cmd;
  cmd.path = program;
  cmd.args = args;
  cmd.extraEnv = extraEnv;
  cmd.output = combined ? base::proc::Output::kCombined : base::proc::Output::kStdout;
  // A node that is killed outright must not leave a benchmark running on the GPU.
  cmd.parentDeathSignal = SIGKILL;
  base::proc::RunResult r = base::proc::Run(limited, cmd);
  cancel();
  return RunOutput{std::move(r.output), std::move(r.err)};
}

std::string exe(std::string_view folder, std::string_view name) { return base::fs::Join(folder, name); }

}  // namespace garnock

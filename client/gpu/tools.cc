/*
 * Runs the outside GPU tool under a time limit and hands back its output together with any error.
 * runSMI and driverVersion both go through runOut.
 */
#include "client/gpu/tools.h"

#include "base/context.h"
#include "base/proc.h"
#include "base/strings.h"

namespace client {

ToolOutput runOut(base::Duration limit, const std::string& program, const std::vector<std::string>& args) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  base::proc::RunResult r = base::proc::Run(ctx, base::proc::Command{.path = program, .args = args});
  cancel();
  // The output is taken over before the error is looked at, so text printed ahead of a failure
  // still reaches the caller.
  ToolOutput o{.out = std::move(r.output)};
  if (r.err) o.err = r.err->wrap(program);
  return o;
}

ToolOutput runSMI(const Tools& t, const std::vector<std::string>& args, base::Duration limit) {
  return runOut(limit, t.nvidiaSMI, args);
}

std::string driverVersion(const Tools& t) {
  ToolOutput o = runSMI(t, {"--query-gpu=driver_version", "--format=csv,noheader"});
  if (!o.ok()) return "";
  std::string_view text = o.out;
  // Without a newline, find gives npos and substr keeps the whole text.
  return std::string(base::TrimSpace(text.substr(0, text.find('\n'))));
}

}  // namespace client

// The opencode engine as the loop calls it: one run of the coding agent in the task's cell
// behind its own model proxy, which is stopped the moment the agent ends so that nothing
// run after it (the owner's after-check) can reach the model.
#include <fmt/format.h>

#include "agent/loop/runner.h"
#include "agent/tools/cell_proxy.h"
#include "agent/tools/opencode.h"

namespace agent {

base::Result<ExecResult> Runner::runOpenCode(const base::Context& ctx, state& st, const std::string& command) {
  if (!Proxy || ProxyDir.empty()) return ExecResult{std::string(kNoProxy), -1};
  const agent::Manifest& m = *st.manifest;
  if (m.model_options) {
    if (auto ok = m.model_options->Check(); !ok) return ExecResult{ok.error().message(), -1};
  }
  auto check = afterCheckOf(m);
  if (!check) return ExecResult{check.error().message(), -1};
  if (*check) {
    if (auto ok = (*check)->Check(); !ok) return ExecResult{ok.error().message(), -1};
  }
  if (!Cell) return base::Error("the cell: this runner has no cell");

  const openCodeBudget b = openCodeBudgets(m, CapSteps, CapTokens, CapRunTime);
  auto served = Proxy->serve(ProxyDir, m.model, b.calls, b.tokens,
                             [this](int64_t limit, int64_t used) { return extendTokens(limit, used); });
  if (!served) return served.error().wrap("the model proxy");
  auto res = Cell->Exec(ctx, {.Command = command, .Timeout = b.timeout});
  served->stop();
  if (!res) return res.error().wrap("the cell");
  auto after = runAfterCheck(ctx, *Cell, m, std::move(*res));
  if (!after) return after.error();
  const ProxyUse used = served->run->get();
  return openCodeSummary(*after, used.calls, used.tokens, used.busy);
}

}  // namespace agent

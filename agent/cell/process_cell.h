// The simplest cell: commands run with the host's `sh` in a host folder (the agent's
// workspace), with the client core's environment, and no isolation at all.
//
//   agent::ProcessCell cell(workspace);
//   auto r = cell.Exec(ctx, {.Command = "make test", .Timeout = base::kMinute * 5});
//
// A command the host stops (time-out, workspace guard, the caller's context) is ended with
// its whole process group, so a background writer it left cannot go on filling the
// workspace; a command that ends by itself leaves what it started running.
#pragma once

#include <string>

#include "agent/cell/cell.h"
#include "agent/cell/guard.h"

namespace agent {

class ProcessCell : public Cell {
 public:
  ProcessCell() = default;
  ProcessCell(std::string dir, bool net = false, WorkspaceLimits limits = {})
      : Dir(std::move(dir)), Net(net), Limits(limits) {}

  base::Result<ExecResult> Exec(const base::Context& ctx, const ExecRequest& req) override;
  bool Network() const override { return Net; }

  std::string Dir;  // absolute path of the folder commands run in
  bool Net = false;
  WorkspaceLimits Limits;
};

}  // namespace agent

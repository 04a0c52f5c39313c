// The person acting on an agent's computer directly, outside the agent's own loop: one
// shell command run in a cell of the agent's kind after the agent was stopped, and a file
// written into its workspace (uploaded or edited on the agent's page). Either change is
// kept for the agent's next run (workspace_record.h).
//
//   auto r = client::HiveTakeoverExec(ctx, store, id, "ls output");   // r->Output, r->ExitCode
//   (void)client::HiveWriteWorkspaceFile(ctx, store, id, "notes/a.txt", "hello");
#pragma once

#include <string_view>

#include "agent/cell/cell.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "client/settings/store.h"

namespace client {

// How long the person's command may run; a test lowers it.
base::Duration& hiveTakeoverLimit();

// no_task for an empty command, the errors of opening the agent, no_vm for a cell kind that
// takes no commands, and the cell's errors. A command that outlives the limit is a result
// with "timed_out". The agent stays stopped, whatever happens after it was stopped.
base::Result<agent::ExecResult> HiveTakeoverExec(const base::Context& ctx, Store& store, std::string_view id,
                                                 std::string_view command);

// Writes `data` as the workspace file `path` ("/" or "\" between parts, one leading "/"
// allowed), its folders created 0700 and the file 0600, never outside the workspace:
// bad_id for an empty path, "." or any "..", and for a path through a link (also one
// that stays inside where the kernel has no openat2); not_found without the agent.
base::Result<void> HiveWriteWorkspaceFile(const base::Context& ctx, Store& store, std::string_view id,
                                          std::string_view path, std::string_view data);

}  // namespace client

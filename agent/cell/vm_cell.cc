/*
 * Exec and Reset forward to the guest client with the cell's own fields, failing at once without
 * one.
 */
#include "agent/cell/vm_cell.h"

namespace agent {

base::Result<ExecResult> VMCell::Exec(const base::Context& ctx, const ExecRequest& req) {
  if (!Client) return ErrNoGuestClient;
  // 1,500,000 ns becomes 1; 999,999 ns becomes 0.
  const int64_t timeoutMs = req.Timeout.nanoseconds() / 1'000'000;  // toward zero
  return Client->Exec(ctx, Bot, Workspace, req.Command, timeoutMs, ModelURL, ModelToken);
}

base::Result<void> VMCell::Reset(const base::Context& ctx) {
  if (!Client) return ErrNoGuestClient;
  return Client->Reset(ctx, Bot);
}

}  // namespace agent

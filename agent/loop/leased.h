// A task run that holds the task's lease throughout: the one executor, on this machine or
// another, allowed to run it. The lease is taken first, renewed every third of its time to
// live beside the run, and given back when the run ends without error, so another executor
// may take the task at once. A lost lease stops the run through its context; the run's
// error then reads why (ErrTakenOver, or ErrLeaseLost with the store's failure).
//
//   agent::Lease lease(store, keys, "hive-" + id, hostName, agent::kDefaultLeaseTTL);
//   auto res = agent::RunLeased(ctx, lease, runner);
//   if (!res && res.error().is(agent::ErrLeaseHeld)) ... another executor has it ...
//
// After an error the lease is left to lapse by itself: the journal may not say everything
// yet, and the next executor waits out the time to live.
#pragma once

#include "agent/loop/result.h"
#include "agent/loop/runner.h"
#include "agent/store/lease.h"
#include "base/context.h"

namespace agent {

// The run's Result comes back beside an error too; it is empty when nothing ran.
struct LeasedRun {
  agent::Result result;
  std::optional<base::Error> error;
};

LeasedRun RunLeased(const base::Context& ctx, Lease& lease, Runner& runner);

}  // namespace agent

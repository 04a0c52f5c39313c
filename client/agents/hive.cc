/*
 * Answers the idle VM share setting without starting a worker.
 */
#include "client/agents/hive.h"

namespace client {

base::Result<void> ReconcileVMShareWorker(const base::Context&, Store& store) {
  Config cfg = store.Get();
  // Absent hive settings count as off.
  if (!cfg.Hive || !cfg.Hive->VMShareIdle) return base::Ok();
  return base::Error("the VM share worker is not in this build");
}

}  // namespace client

// Helper tasks as the loop calls them. Starting and collecting helpers come with the hive
// host's spawner; until then no batch forms, so no helper is ever started here.
#include "agent/loop/runner.h"

namespace agent {

bool Runner::canSpawn(const agent::Manifest* manifest) const { return Spawner && names(manifest, "spawn"); }

int Runner::spawnBatch(const state&) const { return 0; }

base::Result<Result> Runner::startSpawns(const base::Context&, state&, int) {
  return base::Error("this runner cannot start helper tasks");
}

base::Result<std::optional<Result>> Runner::endSpawns(const base::Context&, state&) {
  return base::Error("this runner cannot collect helper tasks");
}

std::string Runner::spawnRefusal(const state&, const ToolCall&) const {
  return "the helper could not start; do this part yourself";
}

}  // namespace agent

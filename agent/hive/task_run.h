// The pieces of running one hive task that stand apart from the host: writing the task's
// inputs, choosing the model's service class, gathering result files and their claim, the
// restart schedule of resident tasks, and the spawner that turns helpers into hive tasks
// of their own on other hosts.
//
//   if (auto ok = agent::writeInputs(workspace, bundle.Files); !ok) return ok.error();
//   auto got = agent::collectResults(workspace, budget);   // output/ first, else the top
//   auto claim = agent::ClaimOf(result);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/hive/bundle.h"
#include "agent/hive/grant.h"
#include "agent/loop/task_files.h"
#include "agent/task/child_task.h"
#include "agent/task/model.h"
#include "agent/task/services.h"
#include "base/time.h"

namespace agent {

class HiveHost;

inline constexpr base::Duration kRestartBase = base::kSecond * 600;
inline constexpr int kMaxRestarts = 5;
inline constexpr base::Duration kRestartMargin = base::kSecond * 3600;
inline constexpr int64_t kWaitWakeIn = 86400;

// Writes the bundle's files below "input" in the workspace, through a handle that no path
// can leave: folders 0700, each file created new (0600), never over an existing one.
base::Result<void> writeInputs(const std::string& workspace, const std::vector<TaskFile>& files);

// Sets the service class of a chat model client; other models are left as they are.
void classed(Model& model, std::string_view serviceClass);

// The task's result files: those below "output" when it is a folder holding any, else the
// workspace's own (less its inputs), within `budget` bytes.
Collected collectResults(const std::string& workspace, int64_t budget);

// 64 lower-case hexadecimal digits of the SHA-256 of `data`.
std::string sha256Hex(std::string_view data);
ResultClaim ClaimOf(const TaskResult& result);

// When a resident task whose run failed is tried again: the call the dispatcher hands back
// on waking it ("restart-<attempt>") and the delay; none after the last attempt, or when
// the model key would expire too soon after it.
struct Restart {
  std::string call;
  base::Duration delay{};
};
std::optional<Restart> restartAfter(std::string_view woken, base::Time now, base::Time keyUntil);

// The parent's grants that the delegations name, each cut to the listed chunk indexes when
// any are listed. A helper holds no grant that its spawn call did not pass on.
std::vector<Grant> delegatedGrants(const std::vector<Grant>& parent, const std::vector<GrantDelegation>& delegations);

// The hive host's Spawner: each helper becomes a hive task of its own, submitted to the
// dispatcher with its key sealed to every host that may take it.
class hostSpawner : public Spawner {
 public:
  hostSpawner(HiveHost& h, std::string parent, TaskKey tk) : h(h), parent(std::move(parent)), tk(std::move(tk)) {}

  base::Result<void> Start(const base::Context& ctx, const ChildTask& child, const Manifest& manifest,
                           const std::vector<TaskFile>& files) override;
  base::Result<std::optional<TaskResult>> Result(const base::Context& ctx, const ChildTask& child) override;

 private:
  std::string base() const { return "/hive/v1/host/tasks/" + parent; }

  HiveHost& h;
  std::string parent;
  TaskKey tk;
};

}  // namespace agent

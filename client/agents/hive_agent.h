// The person's own agents in the client's data folder, and the executor process that runs
// one. Each agent is a folder "hive/agents/<ID>" holding its record "agent.json", the
// executor's "run.pid" and "executor.log", the last stop code "error.txt", its "workspace"
// and its sandbox "state". The agent's steps, results and lease live in the sealed agent
// store (hive_run.h); "hive.key" in the data folder is the master key that opens it.
//
// An agent never runs inside the long-lived core: the core starts its own program again
// as "-data D agent exec <ID>", which runs exactly that agent and exits.
//
//   auto started = client::HiveStartRun(store, {.Task = "写个文件", .Unsafe = true});
//   if (started.err) ... started.agent.ID names what was created, if anything ...
//   (void)client::HiveStop(ctx, store, id);
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agent/cell/cell.h"
#include "agent/task/model.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/time.h"
#include "client/settings/store.h"

namespace client {

// The system and processor this build runs agents for.
inline constexpr std::string_view kHiveSystem = "linux";
inline constexpr std::string_view kHiveProcessor = "amd64";

// The record in "agent.json".
struct HiveAgent {
  std::string ID;
  std::string Name;
  std::string Task;
  std::string Template;
  std::string FromMarket;
  std::string Model;
  std::string ModelMode;
  int64_t WakeMinutes = 0;
  int64_t MaxSteps = 0;
  int64_t MaxTokens = 0;
  std::string Cell;  // "gvisor", "vm" or "process"
  base::Time Created;

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

// What a person asks for when creating an agent. Unsafe and MaxCredits are not stored:
// they choose the cell and lower MaxTokens.
struct HiveStart {
  std::string Name{};
  std::string Task{};
  std::string Template{};
  std::string FromMarket{};
  std::string ModelMode{};
  int64_t WakeMinutes = 0;
  bool Unsafe = false;  // no isolation at all: a plain process cell
  int64_t MaxSteps = 0;
  int64_t MaxTokens = 0;
  double MaxCredits = 0;
};

std::string hiveAgentDir(const std::string& dataDir, std::string_view id);
std::string hiveRootfs(const std::string& dataDir);

// The size of the sandbox's root as the set-up makes it (221 MB unpacked), for every text
// that quotes it; a macro so that it joins those texts' literals.
#define HIVE_ROOTFS_SIZE "220 MB"

// The release line that a root file system of this build's version begins with.
inline constexpr std::string_view kHiveRootfsRelease = "hive-rootfs 2026.11.27 ";

// Whether the first line of hive/rootfs/etc/hive-release begins with kHiveRootfsRelease.
bool hiveRootfsReady(const std::string& dataDir);

// Placeholder credit prices: "cpu_per_second", "storage_per_gib_day", "egress_per_gib",
// "tokens_per_1k".
const std::map<std::string, double, std::less<>>& hivePrices();
// Task texts by template key; "{input}" marks where the person's words go.
const std::map<std::string, std::string, std::less<>>& hiveTaskTemplates();

// The most tokens a credit limit buys at the token price, counted in millionths of a
// credit so that no limit is lost to rounding; at least 1 for any limit above 0, 0 for
// none.
int64_t hiveCreditTokens(double credits);

// bad_id unless `id` is "agent-" and 12 lower-case hexadecimal digits; checked before any
// path is built from it.
base::Result<void> validID(std::string_view id);
// Checks "hive.key" when it can be examined (a malformed one is never replaced); makes a
// new one when it cannot.
base::Result<void> ensureMasterKey(const std::string& dataDir);
base::Result<std::string> newHiveID();
// The task text after template expansion; no_task, no_template.
base::Result<std::string> hiveTaskText(std::string_view templateKey, std::string_view task);
// The cell kind for a system and processor and what was found on it; a hive error for
// each case that cannot run an agent.
base::Result<std::string> chooseCellFor(std::string_view os, std::string_view arch, bool runscFound,
                                        bool rootfsReady, bool vmAvailable, bool vmImageReady, bool unsafe);

// Creates the agent and starts nothing.
base::Result<HiveAgent> HiveNew(Store& store, const HiveStart& req);

// What HiveStartRun gives: the created record (empty when creation failed) and the error.
struct HiveStarted {
  HiveAgent agent;
  std::optional<base::Error> err;
};
// HiveNew, then startExecutor; a start error is "starting the agent: %w" and the agent
// stays on disk, not running.
HiveStarted HiveStartRun(Store& store, const HiveStart& req);

// The program of the executor: this process's own.
inline constexpr const char* kSelfExe = "/proc/self/exe";
// Starts the executor of one agent: `program` -data D agent exec ID, in a process group of
// its own, standard input /dev/null, output appended to "executor.log", not tied to this
// process. "run.pid" names it until it ends; `onExit`, when set, is called on the task
// that waits for it once it has ended and "run.pid" is cleared.
base::Result<void> spawnExecutor(const std::string& dataDir, const std::string& id,
                                 const std::string& program = kSelfExe,
                                 std::function<void(base::proc::ExitStatus)> onExit = {});

// Ends the agent's run, whether an executor that "run.pid" names or a process that holds
// the run mark (asked to stop as Ctrl-C would, and killed when it does not end), waits
// until it has ended, clears what its gVisor sandbox left (sandbox_left when that
// cannot be done) and gives up this machine's lease.
base::Result<void> HiveStop(const base::Context& ctx, Store& store, std::string_view id);

// The mark of a run in progress: "run.lock" in the agent folder, locked by the process that
// runs the agent for as long as it runs and holding that process's ID. Every run takes it,
// an executor and "agent run --wait" alike, so a stop finds a run that no "run.pid" names.
// -1 when it cannot be taken; closing the descriptor (or the process ending) gives it up.
int markRun(const std::string& agentDir);
void unmarkRun(int fd);
// The ID of the process that holds the agent's run mark; 0 when none does.
pid_t runMarkHolder(const std::string& agentDir);

// The number in the file; 0 when it cannot be read or holds none.
int64_t readPid(const std::string& path);
// Whether `pid` is a live process (not a zombie) whose command line runs "agent exec"
// for `id`, so a process ID reused by something else never counts as the executor.
bool processAlive(int64_t pid, std::string_view id);
bool processAliveFile(const std::string& path, std::string_view id);
// processAliveFile, which also removes a file whose executor is gone: one killed after the
// core that started it had ended leaves its number behind, which could come to name
// another process.
bool executorRunning(const std::string& path, std::string_view id);

// Replaceable as a whole, for tests: how an executor is started, how an agent's model
// client (for its record's model mode) and its VM cell are made. The VM cell comes from the
// local VM (hive_vm.h), which is built on this layer: the program's start puts its maker
// here, and until then making one fails.
using StartExecutorFunc = std::function<base::Result<void>(const std::string& dataDir, const std::string& id)>;
using NewHiveModelFunc = std::function<base::Result<std::shared_ptr<agent::Model>>(Store& store, const HiveAgent& a)>;
using NewHiveVMCellFunc =
    std::function<base::Result<std::shared_ptr<agent::Cell>>(const base::Context&, Store&, const std::string& id)>;
StartExecutorFunc& startExecutor();
NewHiveModelFunc& newHiveModel();
NewHiveVMCellFunc& newHiveVMCell();

}  // namespace client

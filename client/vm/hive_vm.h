// The local VM that agents of cell "vm" and the VM share worker's tasks run in: one per
// data folder, started by its manager on first use, shared by every command meanwhile,
// health-checked before each, and shut down after 10 idle minutes.
//
//   auto mgr = client::VMManagerFor(dataDir);
//   client::managedVMCell cell(mgr, "agent-0123456789ab");
//   auto r = cell.Exec(ctx, {.Command = "pwd"});   // starts the VM when none runs
//   client::VMStatus s = mgr->Status();            // "running", with BootMS
//
// A cell borrows the VM for one command only (acquire, run, release). The idle timer runs
// on the manager's clock; its generation number makes a timer that fired just as a new
// command came in a no-op. An acquire that finds a launch under way waits for it: two VMs
// writing one cache disk would corrupt it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "agent/cell/cell.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "client/settings/store.h"
#include "client/vm/qemu_vm.h"

namespace client {

// The VM record of the hive pages. Status fills the VM's own fields; the status route
// fills the settings, the share worker's records and the probe.
struct VMStatus {
  std::string State;  // "running", "starting", "stopped" or "missing_image"
  std::string ImageVersion{};
  std::string TargetVersion{};
  std::string RunningVersion{};
  bool UpgradeAvailable = false;
  int64_t BootMS = 0;
  int CPUs = 0;
  int MemoryMiB = 0;
  int CacheGiB = 0;
  bool ShareIdle = false;
  bool CloudFailover = false;
  std::shared_ptr<const nlohmann::ordered_json> ShareDecision{};  // the share worker's records
  std::shared_ptr<const nlohmann::ordered_json> ShareStats{};
  std::string SyncFolder{};
  std::string SyncPeerURL{};
  std::string DefaultRelay{};
  std::optional<WSLProbe> WSL{};
  int64_t ActiveTasks = 0;
  int64_t IdleSeconds = 0;

  nlohmann::ordered_json ToJSON() const;
};

using VMLauncher = std::function<base::Result<std::shared_ptr<VMInstance>>(const base::Context&)>;

class VMManager : public std::enable_shared_from_this<VMManager> {
 public:
  explicit VMManager(std::string dataDir) : DataDir(std::move(dataDir)) {}
  ~VMManager();

  std::string DataDir;
  base::Duration IdleTimeout = base::kSecond * 600;  // 0 or less: 600 s
  int CPUs = 2;
  int MemoryMiB = 2048;
  int CacheGiB = 8;
  VMLauncher Launch;
  const base::Clock* Clock = &base::SystemClock();

  // A healthy running VM, counting the caller as a user until its release.
  base::Result<std::shared_ptr<VMInstance>> acquire(const base::Context& ctx);
  void release();
  // The idle timer's action: closes the VM when `gen` is still the current generation
  // and nobody uses it.
  void shutdownIfIdle(uint64_t gen);
  // Closes the VM now; the manager stays usable.
  base::Result<void> Stop();
  VMStatus Status();
  // Takes each size above zero; the settings change them while requests read them, so
  // they are read and written under the lock.
  void SetSizes(int cpus, int memoryMiB, int cacheGiB);
  struct Sizes {
    int CPUs = 0, MemoryMiB = 0, CacheGiB = 0;
  };
  Sizes sizes();

  // The running VM without counting a use; null when none.
  std::shared_ptr<VMInstance> running();
  uint64_t idleGeneration();

 private:
  void stopTimerLocked();

  std::mutex mu_;
  std::condition_variable launched_;
  std::shared_ptr<VMInstance> inst_;
  bool starting_ = false;
  int64_t active_ = 0;
  std::optional<base::Time> lastUsed_;
  base::CancelFunc idleTimer_;
  uint64_t idleGen_ = 0;
};

// The data folder's manager, made on first use with the defaults and the qemu launcher.
std::shared_ptr<VMManager> VMManagerFor(const std::string& dataDir);
// Installs the image when needed, then boots it from hive/guest/x86_64 with hive/agents.
VMLauncher qemuLauncher(std::shared_ptr<VMManager> mgr);

// The cell agents are given: each command borrows the manager's VM.
class managedVMCell : public agent::Cell, public agent::Resetter {
 public:
  managedVMCell(std::shared_ptr<VMManager> mgr, std::string bot) : mgr_(std::move(mgr)), bot_(std::move(bot)) {}
  base::Result<agent::ExecResult> Exec(const base::Context& ctx, const agent::ExecRequest& req) override;
  bool Network() const override { return false; }
  // Clears the bot's sandbox in a running VM; starts none.
  base::Result<void> Reset(const base::Context& ctx) override;

 private:
  std::shared_ptr<VMManager> mgr_;
  std::string bot_;
};

// The managed cell of the bot in the store's data folder; neither starts nor checks the VM.
// The program's start makes it the agents' VM cell maker (newHiveVMCell, hive_agent.h).
base::Result<std::shared_ptr<agent::Cell>> defaultHiveVMCell(const base::Context& ctx, Store& store,
                                                            const std::string& id);

// Stops the folder's VM when it has a manager, which stays registered.
void StopVMForDir(const std::string& dataDir);
// At shutdown: takes every manager out of the registry and stops its VM.
void StopAllMacVMs();

// The macOS VM helper: $TEMBRA_VM_BIN, "tembra-vm" beside this program, or on PATH.
std::pair<std::string, bool> findTembraVM();

}  // namespace client

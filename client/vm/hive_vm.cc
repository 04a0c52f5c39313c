/*
 * Runs the agents' commands in a virtual machine that is launched on demand and closed once idle.
 * A command acquires the VM from its folder's manager, runs in the VM's cell and releases it; the
 * last release arms a timer whose action closes the VM. The instance, use count, launch flag and
 * idle generation share one mutex, which is let go around health checks, launches and closes, so
 * state read before such a gap is checked again after it.
 */
#include "client/vm/hive_vm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/proc.h"
#include "base/strings.h"
#include "client/agents/hive_agent.h"
#include "client/vm/guest_image.h"
#include "client/vm/vm_share.h"

namespace client {

// Empty or zero fields are left out, except the state, sizes, sharing and failover switches and
// task count. The keys keep the order set here.
nlohmann::ordered_json VMStatus::ToJSON() const {
  nlohmann::ordered_json j;
  j["state"] = State;
  if (!ImageVersion.empty()) j["image_version"] = ImageVersion;
  if (!TargetVersion.empty()) j["target_version"] = TargetVersion;
  if (!RunningVersion.empty()) j["running_version"] = RunningVersion;
  if (UpgradeAvailable) j["upgrade_available"] = true;
  if (BootMS != 0) j["boot_ms"] = BootMS;
  j["cpus"] = CPUs;
  j["memory_mib"] = MemoryMiB;
  j["cache_gib"] = CacheGiB;
  j["share_idle"] = ShareIdle;
  j["cloud_failover"] = CloudFailover;
  if (ShareDecision) j["share_decision"] = *ShareDecision;
  if (ShareStats) j["share_stats"] = *ShareStats;
  if (!SyncFolder.empty()) j["sync_folder"] = SyncFolder;
  if (!SyncPeerURL.empty()) j["sync_peer_url"] = SyncPeerURL;
  if (!DefaultRelay.empty()) j["default_relay"] = DefaultRelay;
  if (WSL) j["wsl"] = WSL->ToJSON();
  j["active_tasks"] = ActiveTasks;
  if (IdleSeconds != 0) j["idle_seconds"] = IdleSeconds;
  return j;
}

VMManager::~VMManager() {
  std::lock_guard lock(mu_);
  stopTimerLocked();
}

// Needs mu_ held. Cancelling wakes a sleeping timer task, which then returns without closing the
// VM.
void VMManager::stopTimerLocked() {
  if (idleTimer_) idleTimer_();
  idleTimer_ = nullptr;
}

base::Result<std::shared_ptr<VMInstance>> VMManager::acquire(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  stopTimerLocked();
  idleGen_++;
  for (;;) {
    if (inst_) {
      std::shared_ptr<VMInstance> vm = inst_;
      // Counted before the lock is let go, so an idle action that runs during the health check
      // sees a user and leaves the VM alone.
      active_++;
      lastUsed_ = Clock->Now();
      lock.unlock();
      auto [hctx, cancel] = base::WithTimeout(ctx, base::kSecond * 2);
      auto healthy = vm->Health(hctx);
      cancel();
      if (healthy) return vm;
      lock.lock();
      active_--;
      // While the lock was off another caller may have put a new VM in place; only the one that
      // failed is dropped.
      if (inst_ == vm) inst_.reset();
      lock.unlock();
      (void)vm->Close();
      lock.lock();
      continue;
    }
    if (!starting_) break;
    // Another caller is launching: its VM serves this one too.
    if (ctx.Done()) return *ctx.Err();
    // A cancelled context sends no notification here, so the wait is cut into slices: a cancelled
    // caller leaves within about 100 ms.
    launched_.wait_for(lock, std::chrono::milliseconds(100));
  }
  starting_ = true;
  lock.unlock();
  auto launched = Launch ? Launch(ctx) : base::Result<std::shared_ptr<VMInstance>>(base::Error("no VM launcher"));
  lock.lock();
  // Cleared whether the launch worked or not; after a failure one of the waiters leaves the loop
  // and launches for itself.
  starting_ = false;
  launched_.notify_all();
  if (!launched) return launched.error();
  if (inst_) {
    std::shared_ptr<VMInstance> vm = inst_;
    active_++;
    lastUsed_ = Clock->Now();
    lock.unlock();
    (void)(*launched)->Close();
    return vm;
  }
  inst_ = *launched;
  active_++;
  lastUsed_ = Clock->Now();
  return inst_;
}

// Only the last user arms the timer: of three running commands, the releases down to 2 and 1
// return early. After a Stop there is no VM to time.
void VMManager::release() {
  std::lock_guard lock(mu_);
  if (active_ > 0) active_--;
  lastUsed_ = Clock->Now();
  if (active_ != 0 || !inst_) return;
  stopTimerLocked();
  const uint64_t gen = ++idleGen_;
  const base::Duration wait = IdleTimeout > base::Duration() ? IdleTimeout : base::kSecond * 600;
  // Not derived from a command's context, since the timer has to outlive the command that armed
  // it.
  auto [tctx, cancel] = base::WithCancel(base::Background());
  idleTimer_ = cancel;
  // The deadline is fixed now, however late the timer's task gets to its wait.
  const base::Time deadline = Clock->Now() + wait;
  // The captured reference keeps the manager alive while the detached task waits. With a 600 s
  // wait, a task that starts 2 s late sleeps 598 s.
  std::thread([self = shared_from_this(), tctx = tctx, deadline, gen] {
    const base::Duration left = deadline - self->Clock->Now();
    if (left > base::Duration() && self->Clock->Sleep(tctx, left)) return;
    if (!tctx.Done()) self->shutdownIfIdle(gen);
  }).detach();
}

// Taking the pointer out under the lock settles the race with acquire: a later caller finds no VM
// and launches its own, while an earlier one has raised the generation and the count.
void VMManager::shutdownIfIdle(uint64_t gen) {
  std::unique_lock lock(mu_);
  if (gen != idleGen_ || active_ > 0 || !inst_) return;
  std::shared_ptr<VMInstance> vm = std::move(inst_);
  inst_.reset();
  stopTimerLocked();
  lock.unlock();
  (void)vm->Close();
}

// Does not wait for the use count to drop. A command under way holds its own reference to the VM,
// and its release later finds none here to time.
base::Result<void> VMManager::Stop() {
  std::unique_lock lock(mu_);
  stopTimerLocked();
  idleGen_++;
  std::shared_ptr<VMInstance> vm = std::move(inst_);
  inst_.reset();
  lock.unlock();
  if (!vm) return base::Ok();
  return vm->Close();
}

VMStatus VMManager::Status() {
  std::unique_lock lock(mu_);
  std::shared_ptr<VMInstance> vm = inst_;
  const int64_t active = active_;
  const std::optional<base::Time> lastUsed = lastUsed_;
  const bool starting = starting_;
  const base::Time now = Clock->Now();
  const Sizes size{CPUs, MemoryMiB, CacheGiB};
  lock.unlock();
  const std::string installed = hiveGuestInstalledVersion(DataDir, kHiveProcessor);
  VMStatus s{.State = "",
             .ImageVersion = installed,
             .TargetVersion = std::string(kGuestVersion),
             .UpgradeAvailable = !installed.empty() && installed != kGuestVersion,
             .CPUs = size.CPUs,
             .MemoryMiB = size.MemoryMiB,
             .CacheGiB = size.CacheGiB,
             .ActiveTasks = active};
  if (vm) {
    s.State = "running";
    s.RunningVersion = vm->Version();
    // Whole milliseconds, rounded down: 999,999 ns gives 0, which ToJSON leaves out.
    s.BootMS = vm->BootDuration().nanoseconds() / 1'000'000;
    if (active == 0 && lastUsed) s.IdleSeconds = (now - *lastUsed).nanoseconds() / 1'000'000'000;
  } else if (starting) {
    s.State = "starting";
  } else if (!installed.empty()) {
    s.State = "stopped";
  } else {
    s.State = "missing_image";
  }
  return s;
}

// (4, 0, 0) changes the processors alone. A running VM keeps its sizes, as the qemu launcher reads
// them just at launch.
void VMManager::SetSizes(int cpus, int memoryMiB, int cacheGiB) {
  std::lock_guard lock(mu_);
  if (cpus > 0) CPUs = cpus;
  if (memoryMiB > 0) MemoryMiB = memoryMiB;
  if (cacheGiB > 0) CacheGiB = cacheGiB;
}

VMManager::Sizes VMManager::sizes() {
  std::lock_guard lock(mu_);
  return {CPUs, MemoryMiB, CacheGiB};
}

std::shared_ptr<VMInstance> VMManager::running() {
  std::lock_guard lock(mu_);
  return inst_;
}

uint64_t VMManager::idleGeneration() {
  std::lock_guard lock(mu_);
  return idleGen_;
}

namespace {

std::mutex registryMu;
std::map<std::string, std::shared_ptr<VMManager>>& registry() {
  static std::map<std::string, std::shared_ptr<VMManager>> managers;
  return managers;
}

}  // namespace

// The manager stores this function, so a strong reference in it would form a cycle and the manager
// would never be freed.
VMLauncher qemuLauncher(std::shared_ptr<VMManager> mgr) {
  std::weak_ptr<VMManager> weak = mgr;
  return [weak](const base::Context& ctx) -> base::Result<std::shared_ptr<VMInstance>> {
    auto m = weak.lock();
    if (!m) return base::Error("the VM manager is gone");
    if (auto ok = EnsureGuestImage(ctx, m->DataDir, kHiveProcessor); !ok) return ok.error();
    const std::string hive = base::fs::Join(m->DataDir, "hive");
    // The manager's processors, memory and cache size go to qemu as they are; a guest
    // that another system boots takes its own.
    const VMManager::Sizes size = m->sizes();
    auto vm = StartQemuVM(ctx, {.ImageDir = hiveGuestDir(m->DataDir, kHiveProcessor),
                                .BotsDir = base::fs::Join(hive, "agents"),
                                .VMDir = base::fs::Join(hive, "vm"),
                                .CPUs = size.CPUs,
                                .MemoryMiB = size.MemoryMiB,
                                .CacheGiB = size.CacheGiB});
    if (!vm) return vm.error();
    return std::shared_ptr<VMInstance>(*vm);
  };
}

// Lookup and creation share one lock, so two first callers get the same manager.
std::shared_ptr<VMManager> VMManagerFor(const std::string& dataDir) {
  std::lock_guard lock(registryMu);
  auto& slot = registry()[dataDir];
  if (!slot) {
    slot = std::make_shared<VMManager>(dataDir);
    slot->Launch = qemuLauncher(slot);
  }
  return slot;
}

// The guard is built only after a successful acquire, since a failed one leaves no use counted,
// and it gives the VM back on each way out, an exception included.
base::Result<agent::ExecResult> managedVMCell::Exec(const base::Context& ctx, const agent::ExecRequest& req) {
  auto vm = mgr_->acquire(ctx);
  if (!vm) return vm.error();
  struct releaser {
    VMManager* m;
    ~releaser() { m->release(); }
  } done{mgr_.get()};
  return (*vm)->Cell(bot_)->Exec(ctx, req);
}

base::Result<void> managedVMCell::Reset(const base::Context& ctx) {
  std::shared_ptr<VMInstance> vm = mgr_->running();
  if (!vm) return base::Ok();
  return vm->Cell(bot_)->Reset(ctx);
}

base::Result<std::shared_ptr<agent::Cell>> defaultHiveVMCell(const base::Context&, Store& store,
                                                            const std::string& id) {
  return std::shared_ptr<agent::Cell>(std::make_shared<managedVMCell>(VMManagerFor(store.Dir()), id));
}

// The registry lock ends before the Stop, so a slow close does not block lookups of other folders.
void StopVMForDir(const std::string& dataDir) {
  std::shared_ptr<VMManager> mgr;
  {
    std::lock_guard lock(registryMu);
    auto it = registry().find(dataDir);
    if (it == registry().end()) return;
    mgr = it->second;
  }
  (void)mgr->Stop();
}

void StopAllMacVMs() {
  // The share workers first: each waits for its running task, whose commands need the VM.
  StopAllVMShareWorkers();
  std::map<std::string, std::shared_ptr<VMManager>> taken;
  {
    std::lock_guard lock(registryMu);
    taken.swap(registry());
  }
  for (auto& [dir, mgr] : taken) (void)mgr->Stop();
}

namespace {

bool plainFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

// The places are tried in order, and a variable that names no such file falls through to the next
// one.
std::pair<std::string, bool> findTembraVM() {
  if (const char* env = std::getenv("TEMBRA_VM_BIN")) {
    const std::string path(base::TrimSpace(env));
    if (plainFile(path)) return {path, true};
  }
  char self[4096];
  // readlink adds no end mark, hence the length n; where /proc is absent it returns -1 and PATH is
  // tried. /opt/app/core leads to /opt/app/tembra-vm.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, size_t(n));
    dir = dir.substr(0, dir.rfind('/'));
    const std::string beside = base::fs::Join(dir, "tembra-vm");
    if (plainFile(beside)) return {beside, true};
  }
  if (auto found = base::proc::LookPath("tembra-vm"); found && plainFile(*found)) return {*found, true};
  return {"", false};
}

}  // namespace client

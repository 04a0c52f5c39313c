// Lending the idle local VM to the network: with the person's consent (hive setting
// "vm_share_idle") the computer enrols as a public hive host and runs a HiveHost whose
// tasks run in the same managed VM as the person's agents, but only while nobody uses the
// computer, it is not on battery and no command of the person's own agents runs in the VM.
//
//   if (auto ok = client::ReconcileVMShareWorker(ctx, store); !ok) ...   // as the settings say
//   client::VMShareStats s = client::VMShareStatus(store.Dir());        // for the pages
//   client::StopAllVMShareWorkers();                                    // at shutdown
//
// The decision is made afresh before every poll of the host (Hold), from the settings, the
// VM's status and the two probes, which tests replace. Files under <data>/hive:
// "share-host.seal" (the host's seal key), "share-host.json" (its enrolment with the host
// token) and "share-stats.json" (tasks served), all owner-only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/hive/protocol.h"
#include "agent/seal/seal.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "client/settings/store.h"

namespace base::http {
class Client;
}
namespace agent {
class Cell;
class Model;
class HiveHost;
}  // namespace agent

namespace client {

class VMManager;

using PowerState = std::string;
inline constexpr std::string_view kPowerAC = "ac";
inline constexpr std::string_view kPowerBattery = "battery";
inline constexpr std::string_view kPowerUnknown = "unknown";

inline constexpr base::Duration kVMShareMinIdle = base::kSecond * 300;

struct VMShareInputs {
  bool ConsentShareIdle = false;
  bool VMReady = false;  // the VM is "running" or "stopped"
  PowerState Power{kPowerUnknown};
  base::Duration IdleFor{};      // since the person's last keyboard or mouse input
  base::Duration MinIdle{};      // 0 or less: 300 s
  int64_t OwnerActiveTasks = 0;  // commands of the person's own agents in the VM
};

struct VMShareDecision {
  bool Allowed = false;
  std::string Tier{};
  std::string Power{};
  std::string Reason{};   // empty when allowed
  std::string Message{};  // Chinese
  std::string MessageEn{};

  // {"allowed","tier","power","reason","message","message_en"}, the last three left out
  // when empty.
  nlohmann::ordered_json ToJSON() const;
};

struct VMShareStats {
  bool Running = false;
  std::string HostID{};
  int64_t TasksServed = 0;
  int64_t LastTaskAt = 0;  // Unix seconds

  // {"running","host_id","tasks_served","last_task_at"}, "host_id" left out when empty and
  // "last_task_at" when 0.
  nlohmann::ordered_json ToJSON() const;
};

// The first of consent, VM, power, owner's work and idle time that holds the VM back.
VMShareDecision EvaluateVMShare(const VMShareInputs& in);

// The time since the person's last input, from the X server's screen-saver extension
// (libX11 and libXss opened at run time); (0, false) without a display or the extension.
// The function value is what callers use; tests replace it.
using UserIdleProbe = std::function<std::pair<base::Duration, bool>()>;
UserIdleProbe& DetectUserIdle();
std::pair<base::Duration, bool> x11UserIdle();

// "ac" when a "Mains" or "USB" supply is online, "battery" when a battery is present and
// none is, "unknown" otherwise. The function value reads /sys/class/power_supply.
using PowerProbe = std::function<PowerState()>;
PowerProbe& DetectPowerState();
PowerState powerStateIn(const std::string& supplyDir);

// "share-stats.json": (tasks served, last task in Unix seconds), zeros when unreadable.
std::pair<int64_t, int64_t> loadVMShareStatsDisk(const std::string& dataDir);
// Counts one more task started at `at`; a failed write is not reported.
std::pair<int64_t, int64_t> recordVMShareTask(const std::string& dataDir, base::Time at);
// "share-host.seal", made anew when missing or unreadable.
base::Result<agent::SealKey> loadOrCreateShareSealKey(const std::string& dataDir);

// "share-host.json".
struct shareEnrolment {
  std::string HostID{};
  std::string Token{};
  std::string Dispatcher{};
  std::string State{};
};
base::Result<shareEnrolment> loadShareEnrolment(const std::string& dataDir);
base::Result<void> saveShareEnrolment(const std::string& dataDir, const shareEnrolment& e);

using VMShareCellFactory =
    std::function<base::Result<std::shared_ptr<agent::Cell>>(const std::string& workspace, const std::string& state)>;

struct VMShareWorkerConfig {
  std::string DataDir{};
  std::string Dispatcher{};              // the platform's base address
  std::string StoreURL{};                // empty: Dispatcher + "/hive/store"
  std::vector<std::string> ModelURLs{};  // empty: Dispatcher + "/v1"
  std::string APIKey{};
  std::string HostName{};  // empty: the computer's name + "-vm"
  int CPUs = 0;
  int MemoryMiB = 0;
  std::shared_ptr<base::http::Client> Client{};
  VMShareCellFactory NewCell{};  // empty: the managed VM cell of DataDir
  std::function<std::shared_ptr<agent::Model>(const std::string& base, const std::string& key)> NewModel{};
  std::function<VMShareInputs()> EvalInputs{};
  base::Duration PollEvery{};
  base::Duration BeatEvery{};
};

struct VMShareEnrolled {
  agent::SealKey Key;
  std::string HostID;
  std::string Token;
  std::string Dispatcher;
  std::string State;
};

class VMShareWorker : public std::enable_shared_from_this<VMShareWorker> {
 public:
  explicit VMShareWorker(VMShareWorkerConfig cfg) : cfg_(std::move(cfg)) {}
  VMShareWorker(const VMShareWorker&) = delete;
  VMShareWorker& operator=(const VMShareWorker&) = delete;

  // Reuses the saved enrolment for this dispatcher, or enrols and saves it.
  base::Result<VMShareEnrolled> EnsureEnrolled(const base::Context& ctx);
  // Enrols and starts the host in a task of its own; `ctx` bounds the enrolment only.
  // Made with make_shared.
  base::Result<void> Start(const base::Context& ctx);
  // Ends the host and waits for it, and so for its running tasks.
  void Stop();
  std::string HostID();
  bool Running();

  agent::HostFacts facts() const;
  // The decision the next poll would make. The person's own commands are the VM's
  // commands less those of the shared tasks this worker runs.
  VMShareDecision decide() const;
  // The hive host's Hold: a reason to skip this poll, or empty.
  std::string hold() const;
  // Commands of shared tasks now running in their cells.
  int64_t sharedCommands() const { return sharedCommands_->load(); }

 private:
  VMShareWorkerConfig cfg_;
  std::shared_ptr<std::atomic<int64_t>> sharedCommands_ = std::make_shared<std::atomic<int64_t>>(0);

  struct doneSignal {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    void signal();
    void wait();
  };

  std::mutex mu_;
  std::string hostID_;
  bool running_ = false;
  base::CancelFunc cancel_;
  std::shared_ptr<doneSignal> done_;
};

// Starts, keeps or stops the data folder's worker as the hive settings ask.
base::Result<void> ReconcileVMShareWorker(const base::Context& ctx, Store& store);
VMShareStats VMShareStatus(const std::string& dataDir);
// The reconciler's inputs, read afresh at each call: the settings' switch, the VM's state
// and commands (those of shared tasks included), the power probe, and the idle probe or,
// where it fails, the VM's idle time.
VMShareInputs vmShareSettingsInputs(Store& store, VMManager& mgr);
// The inputs of a decision for the status page: the settings, the VM's status and the
// probes, with the commands of the folder's shared tasks taken out of the VM's count.
VMShareInputs VMShareInputsFor(Store& store, VMManager& mgr);
// At shutdown: takes every worker out of the registry and stops each.
void StopAllVMShareWorkers();

}  // namespace client

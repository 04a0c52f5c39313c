// GPU sharing: the manager that lends this computer to the network while the user has
// agreed to it. Every few seconds it decides whether a node may run now, prepares the
// computer once (a join token and the controller's CA from the gateway, the llama.cpp
// build, the speed-test model), and runs `garnock serve` as child processes: one for the
// first GPU and one per further GPU (the per-GPU agents). The core talks to its nodes only
// through their command lines and files in the data folder.
//
//   auto m = client::NewManager(store, platform, dataDir, garnockPath);
//   m->Registry = registry;
//   m->LocalModels = [local] { return local->Models(); };
//   m->Apply();   // at start-up, every minute and after the settings change
//   m->Status();  // what the pages show
//   m->Stop();    // sign-out, drain, and the first step of the shutdown
//
// A node runs in a process group of its own and outlives a core that crashes: the next
// core ends it through its process-ID file before it starts a new one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "client/settings/logfile.h"
#include "base/proc.h"
#include "base/time.h"
#include "client/fetch/fetch.h"
#include "client/gpu/cpu_use.h"
#include "client/gpu/gpu.h"
#include "client/gpu/gpu_use.h"
#include "client/gpu/machine.h"
#include "client/models/local_model.h"
#include "client/settings/config.h"
#include "client/settings/store.h"
#include "client/system/redact.h"

namespace client {

class Platform;
class RegistryStore;

struct ShareStatus {
  std::string State = "off";
  std::string Detail{};
  std::string Engine{};
  base::Time Since{};
  int Restarts = 0;
};

// The gateway's answer to a node's request to join.
struct JoinInfo {
  std::string Account{};
  std::string JoinToken{};
  std::string Controller{};
  std::string CAURL{};
};

// What preparation made ready; kept for the life of the manager.
struct prepared {
  std::string engine{};
  std::string engineDir{};
  std::string refModel{};
  std::string ca{};
  std::string controller{};
  std::string sdDir{};
};

// A started node process. `exit` is raised once, when it has ended.
class process {
 public:
  explicit process(std::unique_ptr<base::proc::Process> p);
  pid_t pid() const { return pid_; }
  // Whether it has ended, without waiting.
  bool ended() const;
  // Waits at most `d` (real time) for its end; true when it has ended.
  bool waitEnd(base::Duration d) const;
  // "exit status 3", "signal: killed"; empty while it runs or after a clean exit.
  std::string err() const;
  // Ends when the process does.
  const base::Context& exit() const { return exitCtx_; }
  base::proc::Process& proc() { return *p_; }

 private:
  friend base::Result<std::shared_ptr<process>> startNode(const base::Context&, const std::vector<std::string>&,
                                                          const std::string&);
  std::unique_ptr<base::proc::Process> p_;
  const pid_t pid_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool ended_ = false;
  std::string err_;
  base::Context exitCtx_;
  base::CancelFunc raise_;
};

// One node of the plan: its number, the GPUs it may use (none with a single node) and
// the number of nodes.
struct agentSpec {
  int Index = 0;
  std::vector<int> Devices{};
  int Total = 1;

  std::string keyFile(const std::string& dir) const;
  std::string tokenFile(const std::string& dir) const;
  std::string logFile(const std::string& dir) const;
  std::string pidFile(const std::string& dir) const;
};

struct agentChild {
  agentSpec spec{};
  std::shared_ptr<process> pr{};
  base::Duration backoff{};
  base::Time retryAfter{};
};

// One element of "own-models.json".
struct ownEntry {
  std::string Name{};
  std::string Path{};
  std::string SHA256{};
  bool Shared = false;
  double Discount = 0;
};

// Why a local model cannot be offered to the network; empty when it can.
std::string ownWhyNot(const LocalModel& m);
std::vector<ownEntry> ownEntries(const std::vector<LocalModel>& models, const Config& cfg);

// The default start of a node: output to the log, input /dev/null, its own process group,
// not tied to the core's life.
base::Result<std::shared_ptr<process>> startNode(const base::Context& ctx, const std::vector<std::string>& args,
                                                 const std::string& logPath);
// The names in a folder, in name order; none when it cannot be read.
std::vector<std::string> listNames(const std::string& dir);
// The indexes joined by ",".
std::string devicesArg(const std::vector<int>& devices);
// Spaces, tabs, carriage returns and line feeds removed at both ends.
std::string trimSpace(std::string_view s);
// The built-in front list when the controller is one of its fronts over https; else empty.
std::string frontsSeedFor(const std::string& controllerURL);
// The node name a host name gives.
std::string nodeNameFor(const std::string& hostName);
// A number in the shortest plain decimal that reads back exactly ("7.5", "12").
std::string plainNumber(double v);

// The process IDs of the running nodes, which GPU-use accounting counts as the client's.
void setOwnedRoots(std::vector<int> pids);
std::vector<int> getOwnedRoots();

class Manager {
 public:
  Manager(Store& store, std::shared_ptr<Platform> platform, std::string dir, std::string nodeBin);
  ~Manager();

  // Brings sharing in line with the settings; returns at once.
  void Apply();
  // Ends sharing and waits until its node processes have ended.
  void Stop();
  ShareStatus Status() const;
  const std::string& Dir() const { return dir_; }
  const std::string& NodeAgent() const { return nodeBin_; }

  // The GPUs described with their roles; detection runs at most every 300 seconds.
  std::vector<GPU> GPUs();
  // Why sharing could not prepare this computer, told before the person starts it: the
  // engine or the reference model it would fetch has no digest to be checked against.
  // "" when it can go ahead.
  std::string DownloadRefusal();
  // The last `n` bytes of "node.log", from the first whole line; empty without a log.
  std::string LogTail(int64_t n) const { return tailBytes(dir_ + "/node.log", n); }
  // The signed client registry, set at start-up; absent in a build without release keys.
  std::shared_ptr<RegistryStore> Registry;
  // The local model list, set at start-up; may be unset.
  std::function<std::vector<LocalModel>()> LocalModels;

  std::vector<int> getOwnedRoots() const { return client::getOwnedRoots(); }

  // The processor reading, reused while it is younger than UseEvery.
  std::pair<bool, double> cpuUse();
  // Whether idle-only sharing may use the processors now, with the reason when not. A
  // running node is never stopped by it.
  std::pair<bool, std::string> allowedCPU(const Config& cfg);
  // The idle rule for the GPU.
  std::pair<bool, std::string> allowed(const Config& cfg);

  // Hooks and settings; tests replace them before the first Apply.
  std::function<client::CPUUse()> CPUUse = [] { return readCPUUse(); };
  std::function<client::GPUUse(int root)> GPUUse = [](int root) { return readGPUUse(root, client::getOwnedRoots()); };
  std::function<std::vector<GPU>()> Detect = [] { return detectGPUs(); };
  std::function<base::Result<std::shared_ptr<process>>(const base::Context&, const std::vector<std::string>&,
                                                       const std::string&)>
      Start = startNode;
  std::function<base::Result<prepared>(const base::Context&, const std::string&)> Prep;
  std::function<std::vector<std::vector<int>>(const std::string&)> Groups;
  // Where the machine profile of the split rule reads the GPUs.
  Tools MachineTools{};
  // The computer's host name, for the node name.
  std::function<std::string()> HostName;
  const base::Clock* clock = &base::SystemClock();
  base::Duration UseEvery = base::kSecond * 5;
  base::Duration Tick = base::kSecond * 3;
  static constexpr base::Duration kGPUsEvery = base::kSecond * 300;
  Fetcher fetcher;

  // The loop's parts, public for the tests that drive the steps themselves.
  void step(const base::Context& ctx);
  base::Result<prepared> prepare(const base::Context& ctx, const std::string& engine);
  std::vector<std::string> nodeArgsFor(const prepared& p, int port, const agentSpec& spec, const Config& cfg);
  std::string nodeName(const Config& cfg) const;
  std::string writeEngineSpecs();
  void installRequested(const base::Context& ctx);
  void installDescribed(const base::Context& ctx);
  std::vector<agentSpec> plan();
  void stepAgents(const base::Context& ctx, const Config& cfg);
  void stopAgents();
  void killStaleAgents();
  void killStale();
  void stopChild();
  std::string writeOwnModels(const Config& cfg);
  bool ownChanged(const Config& cfg) const;
  bool ownOnly(const Config& cfg) const;
  // The default of Groups: one node per NVIDIA GPU of 4 GiB or more, unless "one".
  std::vector<std::vector<int>> splitRule(const std::string& setting);
  // The join answer of the gateway for the stored key, within 30 seconds.
  base::Result<JoinInfo> join(const base::Context& ctx);

  // The running first node, or none. The loop task owns it and the fields below.
  std::shared_ptr<process> child;
  // When the computer was first seen free; zero while it is busy.
  base::Time freeSince{};
  std::vector<agentChild> agents;
  base::Duration backoff{};
  base::Time retryAfter{};
  std::optional<prepared> prep;  // written by the loop, read by the install tasks under mu_

 private:
  void set(const std::string& state, const std::string& detail);
  void loop(const base::Context& ctx);
  base::Result<void> startFirst(const base::Context& ctx, const Config& cfg);
  base::Result<void> startAgent(const base::Context& ctx, agentChild& a, const Config& cfg);
  void refreshOwned();
  // Ends a node: the signal stop first, then its whole group after 10 seconds.
  void endNode(const std::shared_ptr<process>& p, const std::string& pidFile);
  // Removes `tokenFile` once `p` has run 30 seconds.
  void watchToken(std::shared_ptr<process> p, std::string tokenFile);
  client::GPUUse gpuUse();
  std::string ownBytes(const Config& cfg) const;

  Store& store_;
  std::shared_ptr<Platform> platform_;
  const std::string dir_;
  const std::string nodeBin_;
  mutable std::mutex mu_;
  ShareStatus status_;
  base::CancelFunc cancel_;  // of the running loop; empty when none runs
  std::thread loop_;
  // The watcher and install tasks; they end with `life_`, which the destructor ends.
  base::Context life_;
  base::CancelFunc endLife_;
  std::mutex tasksMu_;
  std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> tasks_;
  void spawn(std::function<void()> fn);
  client::CPUUse cpuRead{};
  base::Time cpuAt{};
  client::GPUUse use_{};
  base::Time useAt_{};
  int useRoot_ = -1;
  std::vector<GPU> gpus_;
  base::Time gpuAt_{};
  std::atomic<bool> installing_{false};
  std::vector<agentSpec> planned_;
  bool runOwnOnly_ = false;
  std::string ownSig_;
  std::unique_ptr<machineCache> mach_;  // made at the first split, with MachineTools
};

std::unique_ptr<Manager> NewManager(Store& store, std::shared_ptr<Platform> platform, std::string dir,
                                    std::string nodeBin);

}  // namespace client

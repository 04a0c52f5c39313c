// GPU sharing: the manager that runs the node agents while the user shares this
// computer. This build has no node agent support, so the manager never starts sharing:
// Apply reads nothing it could act on and the state stays "off". What is built is the
// processor gate of idle-only sharing, which the sharing task will consult, the GPU list
// and the node log's end that the pages show:
//
//   auto m = client::NewManager(store, dataDir, garnockPath);
//   m->Apply();   // at start-up and every minute
//   auto [ok, why] = m->allowedCPU(store.Get());
//   m->Stop();    // first step of the shutdown
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/proc.h"
#include "base/time.h"
#include "client/gpu/cpu_use.h"
#include "client/gpu/gpu.h"
#include "client/settings/config.h"
#include "client/settings/store.h"
#include "client/system/redact.h"

namespace client {

class RegistryStore;

struct ShareStatus {
  std::string State = "off";
  std::string Detail{};
  std::string Engine{};
  base::Time Since{};
  int Restarts = 0;
};

class Manager {
 public:
  Manager(Store& store, std::string dir, std::string nodeAgent)
      : store_(store), dir_(std::move(dir)), nodeAgent_(std::move(nodeAgent)), status_{.Since = base::SystemClock().Now()} {}

  // Brings sharing in line with the settings; returns at once.
  void Apply() {}
  // Ends sharing and waits until its node agents have ended.
  void Stop() {}
  ShareStatus Status() const {
    std::lock_guard lock(mu_);
    return status_;
  }
  const std::string& Dir() const { return dir_; }

  // The GPUs described with their roles; detection runs at most every 300 seconds.
  std::vector<GPU> GPUs() {
    std::lock_guard lock(gpuMu_);
    const base::Time now = clock->Now();
    if (gpuAt_.IsZero() || now - gpuAt_ >= kGPUsEvery) {
      gpus_.clear();
      for (const GPU& g : Detect()) gpus_.push_back(g.describe());
      gpuAt_ = now;
    }
    return gpus_;
  }
  // The last `n` bytes of "node.log", from the first whole line; empty without a log.
  std::string LogTail(int64_t n) const { return tailBytes(dir_ + "/node.log", n); }
  // The signed client registry, set at start-up; absent in a build without release keys.
  std::shared_ptr<RegistryStore> Registry;
  const std::string& NodeAgent() const { return nodeAgent_; }

  // The process IDs of the node agents this manager started, one per GPU group; the GPU
  // use of their trees is the client's own. None until sharing runs node agents.
  std::vector<int> getOwnedRoots() const {
    std::lock_guard lock(mu_);
    return ownedRoots_;
  }

  // The processor reading, reused while it is younger than UseEvery.
  std::pair<bool, double> cpuUse();
  // Whether idle-only sharing may use the processors now, with the reason when not. A
  // running node is never stopped by it.
  std::pair<bool, std::string> allowedCPU(const Config& cfg);

  // The processor reader, the clock, and how long a reading is reused.
  std::function<client::CPUUse()> CPUUse = [] { return readCPUUse(); };
  const base::Clock* clock = &base::SystemClock();
  base::Duration UseEvery = base::kSecond * 5;
  // How the GPUs are found; tests put a stand-in's answer here.
  std::function<std::vector<GPU>()> Detect = [] { return detectGPUs(); };
  static constexpr base::Duration kGPUsEvery = base::kSecond * 300;
  // The running node process, or none. The sharing task owns it and the fields below.
  std::unique_ptr<base::proc::Process> child;
  // When the computer was first seen free; zero while it is busy. The GPU gate shares it.
  base::Time freeSince{};

 private:
  [[maybe_unused]] Store& store_;  // read by Apply once sharing can run
  const std::string dir_;
  const std::string nodeAgent_;
  mutable std::mutex mu_;
  ShareStatus status_;
  std::vector<int> ownedRoots_;  // guarded by mu_
  client::CPUUse cpuRead{};
  base::Time cpuAt{};
  std::mutex gpuMu_;  // held while detecting, so two callers do not detect twice
  std::vector<GPU> gpus_;
  base::Time gpuAt_{};
};

inline std::unique_ptr<Manager> NewManager(Store& store, std::string dir, std::string nodeAgent) {
  return std::make_unique<Manager>(store, std::move(dir), std::move(nodeAgent));
}

}  // namespace client

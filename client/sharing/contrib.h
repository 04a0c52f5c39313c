// GPU sharing: the manager that runs the node agents while the user shares this
// computer. This build has no node agent support, so the manager never starts sharing:
// Apply reads nothing it could act on and the state stays "off".
//
//   auto m = client::NewManager(store, dataDir, garnockPath);
//   m->Apply();   // at start-up and every minute
//   m->Stop();    // first step of the shutdown
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/time.h"
#include "client/settings/store.h"

namespace client {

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
  const std::string& NodeAgent() const { return nodeAgent_; }

 private:
  [[maybe_unused]] Store& store_;  // read by Apply once sharing can run
  const std::string dir_;
  const std::string nodeAgent_;
  mutable std::mutex mu_;
  ShareStatus status_;
};

inline std::unique_ptr<Manager> NewManager(Store& store, std::string dir, std::string nodeAgent) {
  return std::make_unique<Manager>(store, std::move(dir), std::move(nodeAgent));
}

}  // namespace client

#include "client/update/drain.h"

namespace client {

bool DrainTracker::Begin() {
  std::lock_guard lock(mu_);
  if (draining_) return false;
  active_++;
  return true;
}

void DrainTracker::End() {
  std::function<void()> ready;
  {
    std::lock_guard lock(mu_);
    if (active_ > 0) active_--;
    if (draining_ && active_ == 0 && !readyReported_) {
      readyReported_ = true;
      ready = onReady_;
    }
  }
  if (ready) ready();
}

int DrainTracker::Active() const {
  std::lock_guard lock(mu_);
  return active_;
}

bool DrainTracker::Draining() const {
  std::lock_guard lock(mu_);
  return draining_;
}

void DrainTracker::StartDrain(std::function<void()> onReady) {
  bool readyNow = false;
  {
    std::lock_guard lock(mu_);
    draining_ = true;
    readyReported_ = active_ == 0;
    readyNow = readyReported_;
    onReady_ = onReady;
  }
  if (readyNow && onReady) onReady();
}

std::shared_ptr<DrainTracker> NewDrainTracker() { return std::make_shared<DrainTracker>(); }

}  // namespace client

/*
 * Counts running work under one mutex and, once a drain is on, refuses more of it and runs a ready
 * callback when the count reaches 0. Each Begin that answered true needs one End. Wait is the
 * blocking form, made of StartDrain, a handoff and CancelDrain.
 */
#include "client/update/drain.h"

#include "client/update/handoff.h"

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
    if (draining_ && active_ == 0 && !notified_) {
      notified_ = true;
      ready = onReady_;
    }
  }
  // The callback writes a line under the link's lock, which must never wait for this one.
  if (ready) ready();
}

int64_t DrainTracker::Active() const {
  std::lock_guard lock(mu_);
  return active_;
}

bool DrainTracker::Draining() const {
  std::lock_guard lock(mu_);
  return draining_;
}

int64_t DrainTracker::StartDrain(std::function<void()> onReady) {
  int64_t busy = 0;
  {
    std::lock_guard lock(mu_);
    draining_ = true;
    // With nothing active the callback runs below, on this thread, so it is marked as delivered
    // here; otherwise a surplus End would run it again.
    notified_ = active_ == 0;
    onReady_ = onReady;
    busy = active_;
  }
  if (busy == 0 && onReady) onReady();
  return busy;
}

void DrainTracker::CancelDrain() {
  std::lock_guard lock(mu_);
  draining_ = false;
  notified_ = false;
  onReady_ = nullptr;
}

base::Result<void> DrainTracker::Wait(const base::Context& ctx) {
  auto ready = std::make_shared<handoff<bool>>();
  StartDrain([ready] { ready->put(true); });
  // take answers an optional: this tests that a value came, not what it is.
  if (ready->take(ctx)) return base::Ok();
  CancelDrain();
  return *ctx.Err();
}

std::shared_ptr<DrainTracker> NewDrainTracker() { return std::make_shared<DrainTracker>(); }

int64_t StartDrain(DrainTracker* t, std::function<void()> onReady) {
  if (t != nullptr) return t->StartDrain(std::move(onReady));
  if (onReady) onReady();
  return 0;
}

}  // namespace client

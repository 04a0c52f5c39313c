#include "client/update/drain.h"

#include <condition_variable>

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
  struct signal {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
    bool ended = false;
  };
  // Shared: a late ready callback may still hold it after this call has returned.
  auto s = std::make_shared<signal>();
  StartDrain([s] {
    std::lock_guard lock(s->mu);
    s->ready = true;
    s->cv.notify_all();
  });
  base::DoneCallback onEnd = ctx.OnDone([s] {
    std::lock_guard lock(s->mu);
    s->ended = true;
    s->cv.notify_all();
  });
  {
    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [&] { return s->ready || s->ended; });
    if (s->ready) return base::Ok();
  }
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

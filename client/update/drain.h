// The count of active work (model requests, agent work) that an update waits for, and the
// drain mode that refuses new work while an update installs. Every operation accepts an
// absent tracker (a null pointer), which counts nothing and never drains.
//
//   if (!client::Begin(tracker)) { refuse(503); return; }
//   ... serve ...
//   client::End(tracker);
//
//   int64_t busy = client::StartDrain(tracker, [&] { link.Send({"drain-ready"}); });
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"

namespace client {

class DrainTracker {
 public:
  // Counts one more unit of work; false while a drain is on.
  bool Begin();
  // Counts one unit less (never below zero); the last unit to end during a drain reports
  // readiness once, outside the lock.
  void End();
  int64_t Active() const;
  bool Draining() const;
  // Turns the drain mode on: new work is refused from now on, and `onReady` runs once,
  // outside the lock, as soon as no work is active (at once, on this thread, when none
  // is). A second call replaces the callback of the first. Answers the work active now.
  int64_t StartDrain(std::function<void()> onReady);
  // Admits work again and forgets the ready callback.
  void CancelDrain();
  // Drains and waits until no work is active: success leaves the drain on; the end of
  // `ctx` cancels it and answers the context's error.
  base::Result<void> Wait(const base::Context& ctx);

 private:
  mutable std::mutex mu_;
  int64_t active_ = 0;
  bool draining_ = false;
  bool notified_ = false;
  std::function<void()> onReady_;
};

std::shared_ptr<DrainTracker> NewDrainTracker();

inline bool Begin(DrainTracker* t) { return t == nullptr || t->Begin(); }
inline void End(DrainTracker* t) {
  if (t != nullptr) t->End();
}
inline int64_t Active(const DrainTracker* t) { return t == nullptr ? 0 : t->Active(); }
inline bool Draining(const DrainTracker* t) { return t != nullptr && t->Draining(); }
// Without a tracker nothing is active: the callback runs at once.
int64_t StartDrain(DrainTracker* t, std::function<void()> onReady);
inline void CancelDrain(DrainTracker* t) {
  if (t != nullptr) t->CancelDrain();
}
inline base::Result<void> Wait(DrainTracker* t, const base::Context& ctx) {
  return t == nullptr ? base::Ok() : t->Wait(ctx);
}

}  // namespace client

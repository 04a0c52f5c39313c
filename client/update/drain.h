// The count of active work (model requests, agent work) that an update waits for, and the
// drain mode that refuses new work while an update installs. Every operation accepts an
// absent tracker (a null pointer), which counts nothing and never drains.
//
//   if (!client::Begin(tracker)) { refuse(503); return; }
//   ... serve ...
//   client::End(tracker);
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace client {

class DrainTracker {
 public:
  // Counts one more unit of work; false while a drain is on.
  bool Begin();
  // Counts one unit less (never below zero); the last unit to end during a drain reports
  // readiness once, outside the lock.
  void End();
  int Active() const;
  bool Draining() const;
  // Turns the drain mode on: new work is refused from now on, and `onReady` runs once,
  // outside the lock, as soon as no work is active (at once when none is).
  void StartDrain(std::function<void()> onReady);

 private:
  mutable std::mutex mu_;
  int active_ = 0;
  bool draining_ = false;
  bool readyReported_ = false;
  std::function<void()> onReady_;
};

std::shared_ptr<DrainTracker> NewDrainTracker();

inline bool Begin(DrainTracker* t) { return t == nullptr || t->Begin(); }
inline void End(DrainTracker* t) {
  if (t != nullptr) t->End();
}
inline int Active(const DrainTracker* t) { return t == nullptr ? 0 : t->Active(); }
inline bool Draining(const DrainTracker* t) { return t != nullptr && t->Draining(); }

}  // namespace client

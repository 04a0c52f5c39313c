// Waiting on a clock: in real time for the system clock, in moved time for a FakeClock.
#include "base/context.h"
#include "base/time.h"

namespace base {

bool Clock::Sleep(const Context& ctx, Duration d) const {
  if (d <= Duration()) return ctx.Done();
  return ctx.Wait(d);
}

void FakeClock::Set(Time t) {
  ns_.store((t - Time::Unix(0)).nanoseconds());
  wake();
}

void FakeClock::Advance(Duration d) {
  ns_.fetch_add(d.nanoseconds());
  wake();
}

void FakeClock::wake() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

bool FakeClock::Sleep(const Context& ctx, Duration d) const {
  if (ctx.Done()) return true;
  if (d <= Duration()) return false;
  const int64_t until = ns_.load() + d.nanoseconds();
  // Registered before the lock is taken: a context that has already ended runs it at once.
  DoneCallback onDone = ctx.OnDone([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto entry = sleeping_.emplace(until, 0);
  cv_.notify_all();  // for AwaitSleepers
  cv_.wait(lock, [&] { return ns_.load() >= until || ctx.Done(); });
  sleeping_.erase(entry);
  lock.unlock();
  onDone.reset();
  return ns_.load() < until;
}

void FakeClock::AwaitSleepers(int n) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] {
    int64_t now = ns_.load();
    int waiting = 0;
    for (auto it = sleeping_.upper_bound(now); it != sleeping_.end(); ++it) waiting++;
    return waiting >= n;
  });
}

}  // namespace base

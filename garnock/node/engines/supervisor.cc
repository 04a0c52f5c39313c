/*
 * Moves an engine between running, waiting and given up, one Step at a time. With no process held,
 * Step leaves the work to tryStart, which holds back until nextTry_. Exits, kills and failed
 * starts all go into restarts_, whose length decides both the next pause and when to stop trying.
 * Giving up is final: nothing here clears gaveUp_.
 */
#include "garnock/node/engines/supervisor.h"

#include <algorithm>

namespace garnock {

base::Duration backoffFor(size_t n) {
  if (n < 1) n = 1;
  if (n > 40) n = 40;
  return base::kSecond * (int64_t(1) << (n - 1));
}

supervisor::supervisor(StartFunc start, const base::Clock& clock, base::log::Logger& log)
    : start_(std::move(start)), clock_(clock), log_(log) {}

int supervisor::Step(bool healthy) {
  if (gaveUp_) return 2;
  base::Time now = clock_.Now();
  if (!proc_) return tryStart(now);
  if (healthy) {
    failChecks_ = 0;
    upOnce_ = true;
    return 0;
  }
  if (proc_->Exited()) {
    if (auto* out = dynamic_cast<engineOutput*>(proc_.get())) LastOutput = out->Output();
    log_.Warn("engine exited", {{"last_output", LastOutput}});
  } else {
    if (!upOnce_) return 0;
    ++failChecks_;
    if (failChecks_ < Unhealthy) return 0;
    log_.Warn("engine unresponsive; killing it", {{"failed_checks", failChecks_}});
    proc_->Kill();
  }
  proc_.reset();
  restarts_.push_back(now);
  // Times are appended in order, so everything before the first fresh one is stale. Exits at 0,
  // 200 and 400 s leave two entries at 400 s, and the pause is 2 s.
  auto fresh = std::find_if(restarts_.begin(), restarts_.end(), [&](base::Time t) { return now - t <= Window; });
  restarts_.erase(restarts_.begin(), fresh);
  size_t n = restarts_.size();
  if (n <= size_t(MaxRestarts)) {
    base::Duration pause = std::min(BackoffMax, backoffFor(n));
    nextTry_ = now + pause;
    log_.Info("engine will be restarted", {{"in", pause}, {"restart", n}});
    return 1;
  }
  gaveUp_ = true;
  log_.Error("engine crash-looping; giving up", {{"restarts", n}, {"window", Window}});
  return 2;
}

int supervisor::tryStart(base::Time now) {
  if (now < nextTry_) return 1;
  auto started = start_();
  if (!started) {
    log_.Error("engine start failed", {{"err", started.error()}});
    restarts_.push_back(now);
    size_t n = restarts_.size();
    if (n > size_t(MaxRestarts)) {
      gaveUp_ = true;
      return 2;
    }
    nextTry_ = now + backoffFor(n);
    return 1;
  }
  // Health starts over with each process, so a restarted engine again gets unlimited time to load.
  proc_ = std::move(*started);
  startedAt_ = now;
  failChecks_ = 0;
  upOnce_ = false;
  return 0;
}

void supervisor::Stop() {
  if (proc_) proc_->Kill();
  proc_.reset();
}

}  // namespace garnock

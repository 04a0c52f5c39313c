// Sleeping and waking as the loop calls them. Starting a sleep and waking from one come
// with the hive host's sleep support; until then no sleep starts here, so no task of this
// runner is ever asleep.
#include <fmt/format.h>

#include "agent/loop/runner.h"

namespace agent {

bool Runner::canSleep(const agent::Manifest* manifest) const { return CanSleep && names(manifest, "sleep"); }

SleepRequest Runner::sleepArgs(std::string_view arguments) const {
  SleepRequest r = agent::sleepArgs(arguments);
  if (!r.refusal.empty() || KeyUntil == base::Time{}) return r;
  const base::Duration window = KeyUntil - now() - base::kHour;
  if (window < base::kSecond * kMinSleepSeconds) {
    return {{}, "this task's model key runs out soon, so it cannot sleep; finish now with what you have"};
  }
  if (r.duration <= window) return r;
  return {{}, fmt::format("this task's model key runs out before then; sleep at most {} seconds",
                          window.nanoseconds() / base::kSecond.nanoseconds())};
}

base::Result<Runner::SleepStart> Runner::startSleep(const base::Context&, state&) { return SleepStart{}; }

base::Duration Runner::sleepLeft(const state& st) const { return st.sleepFor; }

base::Result<void> Runner::wake(const base::Context&, state&) {
  return base::Error("this runner cannot wake a sleeping task");
}

}  // namespace agent

// The restart schedule of resident tasks: a failed run is handed back as sleeping, and
// each further failure doubles the wait, until the attempts or the model key run out.
#include <fmt/format.h>

#include "agent/hive/task_run.h"
#include "base/strconv.h"

namespace agent {

std::optional<Restart> restartAfter(std::string_view woken, base::Time now, base::Time keyUntil) {
  int64_t attempt = 1;
  if (woken.size() >= 8 && woken.starts_with("restart-")) {
    auto n = base::ParseInt(woken.substr(8));
    if (!n || *n <= 0) return std::nullopt;
    if (*n >= kMaxRestarts) return std::nullopt;
    attempt = *n + 1;
  }
  if (attempt > kMaxRestarts) return std::nullopt;
  const base::Duration delay = kRestartBase * (int64_t(1) << (attempt - 1));
  if (!keyUntil.IsZero() && (now + delay).After(keyUntil - kRestartMargin)) return std::nullopt;
  return Restart{fmt::format("restart-{}", attempt), delay};
}

}  // namespace agent

#include "agent/loop/sleep_args.h"

#include <fmt/format.h>

#include "base/json.h"

namespace agent {

namespace {
struct args {
  double seconds = 0;
  void ReadJSON(const base::json::Reader& r) { r.get("seconds", seconds); }
};
}  // namespace

SleepRequest sleepArgs(std::string_view arguments) {
  args a;
  if (!base::json::Decode(arguments, a)) return {{}, "the arguments must be JSON with seconds"};
  const std::string range = fmt::format("seconds must be between {} and {}", kMinSleepSeconds, kMaxSleepSeconds);
  // Checked as a number first: a huge or non-finite value never reaches the conversion.
  if (!(a.seconds >= double(kMinSleepSeconds) && a.seconds <= double(kMaxSleepSeconds))) return {{}, range};
  const base::Duration d = base::Duration::Nanoseconds(int64_t(a.seconds * 1e9));
  if (d < base::kSecond * kMinSleepSeconds || d > base::kSecond * kMaxSleepSeconds) return {{}, range};
  return {d, ""};
}

}  // namespace agent

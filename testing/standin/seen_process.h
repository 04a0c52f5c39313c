// A process as a test saw it: its pid and its start time. A later "is it gone?" asks for
// that process, not for whatever now has its pid: with the kernel's default pid_max of
// 32768, a loaded machine hands a freed pid out again within seconds, and a check by
// `kill(pid, 0)` then finds the newcomer alive.
//
//   const standin::SeenProcess core(pid);   // while it runs
//   ...
//   EXPECT_FALSE(core.Exists());            // ended and reaped
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace standin {

// The start time of process `pid` in clock ticks after boot (field 22 of /proc/PID/stat);
// nothing when there is no such process.
inline std::optional<uint64_t> ProcessStartTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!in || !std::getline(in, stat)) return std::nullopt;
  // The name in parentheses may hold spaces and parentheses of its own: the fields go on
  // after the last ")".
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // State is field 3, the first after the name; the start time is field 22.
  for (int i = 3; i < 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  uint64_t start = 0;
  if (!(fields >> start)) return std::nullopt;
  return start;
}

class SeenProcess {
 public:
  explicit SeenProcess(pid_t pid) : pid_(pid), start_(ProcessStartTime(pid)) {}

  // Whether the process seen still exists, running or a zombie not yet reaped.
  bool Exists() const {
    if (!start_) return false;
    return ProcessStartTime(pid_) == start_;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
  std::optional<uint64_t> start_;
};

}  // namespace standin

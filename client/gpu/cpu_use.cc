/*
 * Works out how busy the processors are by reading the summed counters of the stat file twice, one
 * second apart, and comparing the growth of idle time with that of all time.
 */
#include "client/gpu/cpu_use.h"

#include <chrono>
#include <thread>

#include "base/fs.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace client {

CPUTimes cpuTimes(const Tools& t) {
  CPUTimes out;
  (void)base::fs::ForEachCompleteLine(base::fs::Join(t.proc, "stat"), [&](std::string_view line) {
    // The trailing space picks the line for all processors together and passes over cpu0, cpu1 and
    // the rest.
    if (!line.starts_with("cpu ")) return true;
    // user nice system idle iowait irq softirq steal; guest time is already in user time.
    std::vector<uint64_t> v;
    for (std::string_view f : base::Split(base::TrimSpace(line.substr(4)), " ")) {
      // The kernel writes two spaces after "cpu", which leaves an empty field.
      if (f.empty()) continue;
      auto n = base::ParseUint(f);
      if (!n) return false;
      v.push_back(*n);
      if (v.size() == 8) break;
    }
    // Five fields reach as far as iowait, which the idle sum needs.
    if (v.size() < 5) return false;
    for (uint64_t n : v) out.total += n;
    out.idle = v[3] + v[4];
    out.ok = true;
    return false;
  });
  return out;
}

CPUUse cpuUseBetween(const CPUTimes& a, const CPUTimes& b) {
  if (!a.ok || !b.ok || b.total <= a.total || b.idle < a.idle) return {};
  const uint64_t total = b.total - a.total, idle = b.idle - a.idle;
  if (total < idle) return {};
  return CPUUse{.Known = true, .Pct = 100.0 * double(total - idle) / double(total)};
}

CPUUse readCPUUse(const Tools& t) {
  CPUTimes before = cpuTimes(t);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return cpuUseBetween(before, cpuTimes(t));
}

}  // namespace client

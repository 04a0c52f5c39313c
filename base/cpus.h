// The processors this process may run on: under a CPU mask (taskset, a container's
// cpuset) fewer than the machine has, which std::thread::hardware_concurrency reports.
//
//   const unsigned threads = std::min(16u, base::UsableCPUs());
#pragma once

#include <sched.h>

#include <algorithm>
#include <thread>

namespace base {

inline unsigned UsableCPUs() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return unsigned(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace base

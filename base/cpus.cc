#include "base/cpus.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace base {
namespace {

// A count a machine may have: the affinity mask's size bounds it.
std::optional<int> count(std::string_view text) {
  auto n = ParseInt(TrimSpace(text), 32);
  if (!n || *n < 1 || *n > CPU_SETSIZE) return std::nullopt;
  return int(*n);
}

int logicalCPUs() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, int(::sysconf(_SC_NPROCESSORS_ONLN)));
}

int physicalCores(int logical) {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return logical;
  // The logical processors of one core share one sibling list; a processor whose list
  // cannot be read counts as a core of its own.
  std::set<std::string> cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    const std::string dir = fmt::format("/sys/devices/system/cpu/cpu{}/topology/", cpu);
    auto siblings = fs::ReadFile(dir + "core_cpus_list");
    if (!siblings) siblings = fs::ReadFile(dir + "thread_siblings_list");
    cores.insert(siblings ? fmt::format("{}/{}", fs::ReadFile(dir + "physical_package_id").value_or(""),
                                        TrimSpace(*siblings))
                          : fmt::format("cpu{}", cpu));
  }
  return cores.empty() ? logical : int(cores.size());
}

}  // namespace

std::optional<Cores> parseCores(std::string_view text) {
  const size_t comma = text.find(',');
  auto physical = count(text.substr(0, comma));
  auto logical = comma == std::string_view::npos ? physical : count(text.substr(comma + 1));
  if (!physical || !logical || *physical > *logical) return std::nullopt;
  return Cores{*physical, *logical};
}

Cores MachineCores() {
  if (const char* given = std::getenv("TEMBRA_CORES"); given != nullptr) {
    if (auto c = parseCores(given)) return *c;
  }
  const int logical = logicalCPUs();
  return {physicalCores(logical), logical};
}

}  // namespace base

// The processors this process may run on: under a CPU mask (taskset, a container's
// cpuset) fewer than the machine has, which std::thread::hardware_concurrency reports, and
// the physical cores among them. Every count of threads sized to the machine starts here.
//
// "TEMBRA_CORES" in the environment stands for the machine: "8,16" is 8 physical cores of
// 16 logical processors, "2" two of each. A test plays the machine it needs with it, in
// its own process or in the programs it starts; a value that does not read so is ignored.
//
//   const unsigned threads = std::min(16u, base::UsableCPUs());
#pragma once

#include <optional>
#include <string_view>

namespace base {

struct Cores {
  int physical = 1;
  int logical = 1;
  friend bool operator==(const Cores&, const Cores&) = default;
};

// The environment's cores when "TEMBRA_CORES" reads as above, else this machine's.
Cores MachineCores();

// The logical processors of MachineCores.
inline unsigned UsableCPUs() { return unsigned(MachineCores().logical); }

// A "TEMBRA_CORES" value: "P,L" with 1 <= P <= L, or "N" for both; nothing otherwise.
std::optional<Cores> parseCores(std::string_view text);

}  // namespace base

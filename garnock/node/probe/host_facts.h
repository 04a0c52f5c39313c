// The host facts of a node's capability report that the operating system tells: memory,
// the free disk space of the model volume, the power source, and what the host offers for
// isolating work (KVM, gVisor's runsc, the cgroup limits it runs under).
//
//   HostFacts h{.CPUThreads = int64_t(base::UsableCPUs())};
//   readHostOS(h, "/srv/models");
//
// Nothing here fails: a fact the system does not tell stays empty.
#pragma once

#include <string>

#include "garnock/records/records.h"

namespace garnock {

void readHostOS(HostFacts& h, const std::string& folder);

// The same, reading /proc, /sys and /dev below `root` instead of "/"; `runsc` says whether
// gVisor's runsc is installed.
void readHostOSAt(HostFacts& h, const std::string& folder, const std::string& root, bool runsc);

}  // namespace garnock

// How busy the processors are, over one second, from the kernel's counters in /proc/stat.
//
//   client::CPUUse u = client::readCPUUse();   // blocks for one second
//   if (u.Known && u.Pct >= 30) ...
#pragma once

#include <cstdint>

#include "client/gpu/tools.h"

namespace client {

struct CPUUse {
  bool Known = false;
  double Pct = 0;  // percent busy
};

struct CPUTimes {
  bool ok = false;
  uint64_t idle = 0;   // idle and waiting for I/O
  uint64_t total = 0;  // every state, idle included
};

// The "cpu" line of the stat file, in the kernel's clock ticks.
CPUTimes cpuTimes(const Tools& t = Tools{});
// The use between two readings; no value when either failed or the counters did not move
// forward as they must.
CPUUse cpuUseBetween(const CPUTimes& before, const CPUTimes& after);
CPUUse readCPUUse(const Tools& t = Tools{});

}  // namespace client

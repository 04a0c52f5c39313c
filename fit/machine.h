// The computer a model is planned for, and its accelerators folded into memory pools.
//
// The client's GPU probing fills a Machine; the planner asks it for its pools, one per
// backend, each with the bytes a model may use and the speed figures that the memory and
// speed model reads:
//
//   fit::Machine m{.Devices = {{.Name = "NVIDIA GeForce RTX 4090", .Backend = "cuda",
//                               .TotalB = 24 * fit::kGiB, .FreeB = 23 * fit::kGiB}},
//                  .RAMFreeB = 32 * fit::kGiB};
//   for (const fit::pool& p : fit::pools(m)) { ... }
//
// Every figure is arithmetic on the record; nothing is measured here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fit/device.h"

namespace fit {

inline constexpr int64_t kGiB = 1073741824;
inline constexpr int64_t kMiB = 1048576;

struct Machine {
  std::vector<Device> Devices{};
  int64_t RAMFreeB = 0;
  double RAMBandGBs = 0;  // 0 means 50
  // Laptop and OnBattery describe the computer for the callers; no estimate reads them.
  bool Laptop = false;
  bool OnBattery = false;
  // The devices of a backend work on every token together rather than one after another.
  bool TensorParallel = false;
};

// The accelerators of one backend as one memory pool; the planner adds the processor as a
// pool of its own with the backend "cpu".
struct pool {
  std::string Backend{};
  int64_t UsableB = 0;  // bytes a model may use
  double Bandwidth = 0;  // GB/s
  double TFLOPS = 0;
  bool Unified = false;
  std::vector<std::string> Names{};
};

// One pool per backend, in the order in which each backend first occurs among the devices;
// processor entries (backend "cpu") are left out.
std::vector<pool> pools(const Machine& m);

// The bytes a model may take from the given free system memory: a fifth of it, and at least
// 4 GiB, stays for the rest of the computer.
int64_t headroom(int64_t freeB);

// System memory bandwidth in GB/s: the machine's figure, or 50 when it gives none.
double ramBandwidth(const Machine& m);

}  // namespace fit

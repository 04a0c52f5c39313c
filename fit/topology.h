// How the GPUs of a machine are connected, read from the matrix that "nvidia-smi topo -m"
// prints, and the islands of GPUs joined closely enough to work on one model together.
//
//   auto topo = fit::ParseTopo(text);
//   if (!topo) return topo.error();
//   for (const fit::Island& is : fit::Islands(*topo, fit::Link::NODE)) { ... }
//
// The package runs nothing; the caller hands in the tool's output.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace fit {

// A connection between two GPUs; closer connections have higher values.
enum class Link : int64_t {
  None = 0,  // the GPU itself, or a connection the matrix does not name
  SYS = 1,
  NODE = 2,
  PHB = 3,
  PXB = 4,
  PIX = 5,
  NVLink = 6,
};

// "NVLink", "PIX", "PXB", "PHB", "NODE", "SYS", and "-" for every other value.
std::string_view String(Link l);

struct Topology {
  int64_t Count = 0;
  // Links[i][j] is the connection from GPU i to GPU j, GPUs numbered by their row order.
  std::vector<std::vector<Link>> Links{};
};

struct Island {
  std::vector<int64_t> GPUs{};  // ascending
  fit::Link Link = fit::Link::None;  // the weakest connection inside; None for one GPU
};

// The matrix of the tool's output; the header, affinity columns and legend are skipped.
base::Result<Topology> ParseTopo(std::string_view text);

// The groups of GPUs joined, directly or through each other, by links of at least `weakest`,
// sorted by their first GPU.
std::vector<Island> Islands(const Topology& t, Link weakest);

}  // namespace fit

// Speed figures and compute capabilities of known accelerators, found from device names.
//
// The speed table gives memory bandwidth and compute throughput for a piece of the device
// name; the first row, longest piece first, whose text occurs anywhere in the lower-cased
// name decides. A card that the table lacks takes whatever that rule gives, or a fallback
// by backend: figures are never made up per card.
//
//   auto [bw, tf] = fit::specOf({.Name = "NVIDIA GeForce RTX 4090", .Backend = "cuda"});
//   int cc = fit::ccFromName("Tesla T4");  // 75
//
// Compute capability is one integer, major × 10 + minor (8.9 is 89).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "fit/device.h"

namespace fit {

// A row of the speed table.
struct spec {
  std::string_view match;  // lower-case model name, matched as whole words of the device name
  double bw;               // GB/s
  double tf;               // TFLOPS
};

// Memory bandwidth (GB/s) and compute throughput (TFLOPS) of a device: its own figures
// where it gives them, otherwise the table's, otherwise a fallback by backend.
std::pair<double, double> specOf(const Device& d);

// The compute capability of an NVIDIA device from its name, or 0 when the name tells nothing.
int64_t ccFromName(std::string_view name);

// A compute capability for a name token or a name piece.
struct ccRow {
  std::string_view name;
  int64_t cc;
};

// The tables in their search order, for the tests that guard the transcription.
std::span<const spec> speedTable();
std::span<const ccRow> ccTokenTable();
std::span<const ccRow> ccPieceTable();

}  // namespace fit

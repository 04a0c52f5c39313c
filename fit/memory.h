// How much accelerator and system memory a model version takes in one way of running it:
// at a context length, with a number of parallel slots, a key/value cache type and an
// offload mode. The plan search (plan.h) tries ways to run a version with these figures.
//
//   auto [accel, sys] = fit::memNeed(model, 8192, 1, "f16", "", 1);
//
// All figures are bytes in 64-bit floats, computed in a fixed order so that the same inputs
// always give the same bits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "fit/model.h"

namespace fit {

// How the key/value cache is stored: "f16", "q8_0" or "q4_0"; any other text counts like
// "f16".
using KVType = std::string;

// Where the weights live: "" (everything on the accelerator), "moe" (the expert weights of
// a mixture of experts stay in system memory) or "layers" (a share of the layers runs on
// the accelerator, the rest on the processor).
using Offload = std::string;
inline constexpr std::string_view kOffloadMoE = "moe";
inline constexpr std::string_view kOffloadLayers = "layers";

// Bytes per cached element and the share of answer quality the cache type keeps.
double kvBytesPerElement(std::string_view kv);
double kvQuality(std::string_view kv);

// Cache bytes one token of context takes over all cached layers.
double kvPerToken(const Model& m, std::string_view kv);

// Scratch memory of the engine at a context length; it does not grow with the slots.
double computeBuffer(int64_t ctx);

// Share of the weights read for one token: the active share of a mixture of experts, 1 for
// a dense model.
double activeShare(const Model& m);
// Weight bytes read for one token.
double activeBytes(const Model& m);
// Weight bytes outside the experts (all of them for a dense model).
double nonExpertBytes(const Model& m);

// Accelerator bytes and system-memory bytes of the model at these settings; gpuShare is the
// share of the layers on the accelerator, 1 unless the mode is "layers".
std::pair<double, double> memNeed(const Model& m, int64_t ctx, int64_t slots,
                                  std::string_view kv, std::string_view offload,
                                  double gpuShare);

}  // namespace fit

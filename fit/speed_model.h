// How fast a model version answers on a memory pool: decode speed per slot and prefill
// speed, in tokens per second. Decoding is bound by the bytes read for each token (the
// active weights and half a context of cache), prefill by compute.
//
//   auto [decode, prefill] = fit::speeds(p, machine, model, 8192, 1, "f16", "", 1);
//
// Everything is arithmetic on the records; nothing is measured.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "fit/machine.h"
#include "fit/model.h"

namespace fit {

// The share of the memory bandwidth that decoding reaches on a backend.
double efficiency(std::string_view backend);

// The speed of each stream while all s slots run, relative to one slot alone.
double slotFactor(int64_t slots);

// Decode speed per slot and prefill speed in tokens per second; gpuShare as in memNeed.
std::pair<double, double> speeds(const pool& p, const Machine& m, const Model& model,
                                 int64_t ctx, int64_t slots, std::string_view kv,
                                 std::string_view offload, double gpuShare);

}  // namespace fit

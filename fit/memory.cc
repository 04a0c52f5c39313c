/*
 * Estimates memory for one way of running a model. memNeed adds up cache, weights and scratch
 * memory, then splits the sum between accelerator and system by offload mode, using the expert
 * share from the helpers above it. The functions hold no state.
 */
#include "fit/memory.h"

#include <algorithm>

namespace fit {

namespace {

double f(int64_t v) { return static_cast<double>(v); }

}  // namespace

double kvBytesPerElement(std::string_view kv) {
  // Quantised blocks cover 32 elements: 34 bytes for q8_0 and 18 for q4_0.
  if (kv == "q8_0") return 1.0625;
  if (kv == "q4_0") return 0.5625;
  return 2;
}

double kvQuality(std::string_view kv) {
  if (kv == "q8_0") return 0.998;
  if (kv == "q4_0") return 0.97;
  return 1;
}

double kvPerToken(const Model& m, std::string_view kv) {
  int64_t keyLen = m.KeyDim != 0 ? m.KeyDim : m.HeadDim;
  int64_t valLen = m.ValDim != 0 ? m.ValDim : keyLen;
  int64_t layers = m.AttnLayers > 0 ? m.AttnLayers : m.Layers;
  // Summed as floats: header figures are outside input and may be as large as they like.
  return kvBytesPerElement(kv) * (f(keyLen) + f(valLen)) * f(m.KVHeads) * f(layers);
}

double computeBuffer(int64_t ctx) { return 157286400 + 6144 * f(ctx); }

double activeShare(const Model& m) {
  if (m.Experts > 1 && m.Active > 0) {
    if (m.ActiveB > 0 && m.ParamsB > m.ActiveB) return m.ActiveB / m.ParamsB;
    // 8 active of 128 experts give 0.12 + 0.055 = 0.175.
    return 0.12 + 0.88 * f(m.Active) / f(m.Experts);
  }
  return 1;
}

double activeBytes(const Model& m) { return f(m.SizeBytes) * activeShare(m); }

double nonExpertBytes(const Model& m) {
  if (m.Experts <= 1) return f(m.SizeBytes);
  return f(m.SizeBytes) * std::min(0.12, activeShare(m));
}

std::pair<double, double> memNeed(const Model& m, int64_t ctx, int64_t slots,
                                  std::string_view kv, std::string_view offload,
                                  double gpuShare) {
  // Every slot holds a full context.
  double cache = f(slots) * f(m.SSMStateB) + f(slots) * f(ctx) * kvPerToken(m, kv);
  double overhead = computeBuffer(ctx);
  double weights = f(m.SizeBytes) + f(m.MmprojB) - f(m.HostB);
  if (offload == kOffloadMoE) {
    // Host weights count as part of the non-expert bytes, and the floor of 0 stops them from
    // turning the accelerator share negative.
    double e = std::max(nonExpertBytes(m) - f(m.HostB), 0.0);
    return {cache + f(m.MmprojB) + e + overhead, weights - (f(m.MmprojB) + e) + f(m.HostB)};
  }
  if (offload == kOffloadLayers) {
    double x = gpuShare;
    // The scratch buffer is not split: it stays whole on the accelerator.
    return {overhead + x * cache + x * weights,
            f(m.HostB) + (1 - x) * weights + (1 - x) * cache};
  }
  return {cache + weights + overhead, f(m.HostB)};
}

}  // namespace fit

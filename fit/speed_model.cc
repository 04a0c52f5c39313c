/*
 * Estimates decode and prefill speed by arithmetic. Decode time per token is the bytes read
 * divided by the rate of the memory holding them, summed over accelerator and system memory when
 * work is offloaded.
 */
#include "fit/speed_model.h"

#include <algorithm>

#include "fit/memory.h"

namespace fit {

double efficiency(std::string_view backend) {
  if (backend == "cuda") return 0.6;
  if (backend == "rocm") return 0.5;
  if (backend == "metal") return 0.6;
  if (backend == "vulkan") return 0.4;
  return 0.55;
}

double slotFactor(int64_t slots) {
  // Zero or negative counts act as one slot. Four slots give 1 / 1.9, about 0.53 of full speed
  // each.
  int64_t s = std::max<int64_t>(slots, 1);
  return 1 / (1 + 0.3 * static_cast<double>(s - 1));
}

std::pair<double, double> speeds(const pool& p, const Machine& m, const Model& model,
                                 int64_t ctx, int64_t slots, std::string_view kv,
                                 std::string_view offload, double gpuShare) {
  double accelRate = p.Bandwidth * 1e9 * efficiency(p.Backend);
  double sysRate = ramBandwidth(m) * 1e9 * 0.6;
  // The cache bytes one token reads with a half-full context.
  double t = 0.5 * static_cast<double>(ctx) * kvPerToken(model, kv);
  double active = activeBytes(model);
  double secondsPerToken;
  if (offload == kOffloadMoE) {
    // Only the expert weights are charged at the system memory rate.
    double nonExpert = nonExpertBytes(model);
    secondsPerToken = (nonExpert + t) / accelRate + (active - nonExpert) / sysRate;
  } else if (offload == kOffloadLayers) {
    double x = gpuShare;
    secondsPerToken = x * (active + t) / accelRate + (1 - x) * active / sysRate;
  } else {
    secondsPerToken = (active + t) / accelRate;
  }
  double decode = (1 / secondsPerToken) * slotFactor(slots);

  double prefill =
      p.TFLOPS * 1e12 * 0.35 / (2 * model.params() * 1e9 * activeShare(model));
  // Either offload mode cuts prefill to 40%, whatever gpuShare is.
  if (!offload.empty()) prefill *= 0.4;
  return {decode, prefill};
}

}  // namespace fit

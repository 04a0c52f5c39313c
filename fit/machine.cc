#include "fit/machine.h"

#include <algorithm>

#include "fit/speed.h"
#include "fit/text.h"

namespace fit {

namespace {

constexpr int64_t kDriverReserve = 350 * kMiB;

// Memory the driver and the desktop keep for themselves: a quarter of a unified device (at
// least 8 GiB, the system lives there too), 6 % of a discrete one (at least 1 GiB).
int64_t reserve(const Device& d) {
  if (d.Unified) return std::max(d.TotalB / 4, 8 * kGiB);
  return std::max(satMul(d.TotalB, 6) / 100, kGiB);
}

struct sums {
  double free = 0;
  double freePerBandwidth = 0;
  double tflopsTimesFree = 0;
  double bandwidth = 0;
};

}  // namespace

std::vector<pool> pools(const Machine& m) {
  std::vector<pool> out;
  std::vector<sums> acc;
  for (const Device& d : m.Devices) {
    if (d.Backend == "cpu") continue;
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const pool& p) { return p.Backend == d.Backend; });
    if (it == out.end()) {
      out.push_back({.Backend = d.Backend, .Unified = d.Unified});
      acc.emplace_back();
      it = out.end() - 1;
    }
    pool& p = *it;
    sums& s = acc[static_cast<size_t>(it - out.begin())];
    int64_t usable = satSub(satSub(d.FreeB, reserve(d)), kDriverReserve);
    if (usable > 0) p.UsableB = satAdd(p.UsableB, usable);
    p.Names.push_back(d.Name);

    auto [bw, tf] = specOf(d);
    double free = static_cast<double>(d.FreeB);
    s.free += free;
    s.freePerBandwidth += free / bw;
    s.tflopsTimesFree += tf * free;
    s.bandwidth += bw;
  }
  for (size_t i = 0; i < out.size(); ++i) {
    const sums& s = acc[i];
    if (!(s.free > 0)) continue;
    // Harmonic mean weighted by free memory: a token crosses every device's share.
    out[i].Bandwidth = s.free / s.freePerBandwidth;
    out[i].TFLOPS = s.tflopsTimesFree / s.free;
    // Under tensor parallelism the devices read their shares at once.
    if (m.TensorParallel) out[i].Bandwidth = 0.6 * s.bandwidth;
  }
  return out;
}

int64_t headroom(int64_t freeB) {
  int64_t left = satSub(freeB, std::max(freeB / 5, 4 * kGiB));
  return left < 1 ? 0 : left;
}

double ramBandwidth(const Machine& m) { return m.RAMBandGBs > 0 ? m.RAMBandGBs : 50; }

}  // namespace fit

/*
 * Turns a few measured memory peaks into an estimate for any picture size. Estimate first has
 * pointsFor select and sort the points for a backend, then takes a measured peak, interpolates or
 * extrapolates. Both work on copies and leave the model unchanged, so the shared ReferenceImage
 * can serve all callers.
 */
#include "fit/picture.h"

#include <algorithm>
#include <cmath>

#include "fit/text.h"

namespace fit {

namespace {

// Larger than any memory there is: nothing fits a model that has no points.
constexpr int64_t kNoEstimate = 4611686018427387903;  // 2^62 - 1

}  // namespace

std::pair<std::vector<ImagePoint>, bool> ImageModel::pointsFor(std::string_view backend) const {
  auto collect = [&](std::string_view b) {
    std::vector<ImagePoint> out;
    for (const ImagePoint& p : Points) {
      if (p.Backend == b) out.push_back(p);
    }
    // Estimate relies on this ascending order; points of equal size keep the order in which they
    // were listed.
    std::stable_sort(out.begin(), out.end(),
                     [](const ImagePoint& a, const ImagePoint& b) { return a.Res < b.Res; });
    return out;
  };
  std::vector<ImagePoint> own = collect(backend);
  if (!own.empty()) return {std::move(own), true};
  return {collect("vulkan"), false};
}

std::pair<int64_t, bool> ImageModel::Estimate(int64_t res, std::string_view backend) const {
  auto [points, measured] = pointsFor(backend);
  // This must come before front and back, which are undefined on an empty vector.
  if (points.empty()) return {kNoEstimate, false};
  const ImagePoint& first = points.front();
  const ImagePoint& last = points.back();
  // Below the smallest point its peak is used unreduced: 512 on "cuda" yields the 1024 figure,
  // flagged as not measured.
  if (res <= first.Res) return {first.PeakB, measured && res == first.Res};
  if (res >= last.Res) {
    if (res == last.Res) return {last.PeakB, measured};
    double scale = std::pow(static_cast<double>(res) / static_cast<double>(last.Res), 4);
    // Only the part above the weights grows: for "cuda" at 1536, 3758096384 × 1.5^4 = 19025362944
    // is added to the weights.
    double grow = static_cast<double>(satSub(last.PeakB, WeightsB)) * scale;
    return {satAdd(WeightsB, truncToInt64(grow)), false};
  }
  // The size now lies strictly between the first and last points, so the scan needs no bounds
  // check and lo.Res < res < hi.Res keeps the divisor below positive.
  size_t k = 1;
  while (points[k].Res < res) ++k;
  const ImagePoint& hi = points[k];
  if (hi.Res == res) return {hi.PeakB, measured};
  const ImagePoint& lo = points[k - 1];
  double share = (static_cast<double>(res) - static_cast<double>(lo.Res)) /
                 (static_cast<double>(hi.Res) - static_cast<double>(lo.Res));
  double step = share * static_cast<double>(satSub(hi.PeakB, lo.PeakB));
  return {satAdd(lo.PeakB, truncToInt64(step)), false};
}

const ImageModel& ReferenceImage() {
  // Built on the first call and deliberately not deleted, so the reference stays valid until the
  // process ends.
  static const ImageModel* model = new ImageModel{
      .Name = "z-image-turbo-q4_k",
      .WeightsB = 6657199308,  // 6.2 GiB
      .Points =
          {
              {768, "vulkan", 9341553868},    // 8.7 GiB
              {1024, "vulkan", 13958643712},  // 13.0 GiB
              {1024, "cuda", 10415295692},    // 9.7 GiB
          },
  };
  return *model;
}

}  // namespace fit

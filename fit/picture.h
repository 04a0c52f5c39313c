// Peak memory of a picture-generation model at a picture size, from a few measured points.
//
// A measured point is taken as it is, sizes between points are interpolated linearly, and
// sizes beyond the largest point grow with the fourth power of the side above the weights.
// A backend without points of its own borrows the "vulkan" points, flagged as not measured.
//
//   auto [peak, measured] = fit::ReferenceImage().Estimate(512, "cuda");
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fit {

struct ImagePoint {
  int64_t Res = 0;  // pixels along a side
  std::string Backend{};
  int64_t PeakB = 0;
};

struct ImageModel {
  std::string Name{};
  int64_t WeightsB = 0;  // bytes that do not grow with the picture size
  std::vector<ImagePoint> Points{};

  // The points measured on the backend, sorted by size, and true; otherwise the "vulkan"
  // points and false.
  std::pair<std::vector<ImagePoint>, bool> pointsFor(std::string_view backend) const;

  // Peak bytes at the picture size and whether that figure was measured on the backend.
  std::pair<int64_t, bool> Estimate(int64_t res, std::string_view backend) const;
};

// The smallest picture size offered.
inline constexpr int64_t kSmallestPictureRes = 512;

// The model by which GPUs are judged fit for picture work at all.
const ImageModel& ReferenceImage();

}  // namespace fit

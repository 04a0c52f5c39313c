/*
 * Pins the figures of the reference picture model and checks the estimates made from them. One
 * table runs through the reference points, and a second model with small round numbers covers
 * unsorted input and the absence of points.
 */
#include "fit/picture.h"

#include <gtest/gtest.h>

namespace fit {
namespace {

// The expected peaks in the next test are worked out from these figures, so changing a point means
// changing both tests.
TEST(ReferenceImage, AsWritten) {
  const ImageModel& m = ReferenceImage();
  EXPECT_EQ(m.Name, "z-image-turbo-q4_k");
  EXPECT_EQ(m.WeightsB, 6657199308);
  ASSERT_EQ(m.Points.size(), 3u);
  EXPECT_EQ(m.Points[0].Res, 768);
  EXPECT_EQ(m.Points[0].Backend, "vulkan");
  EXPECT_EQ(m.Points[0].PeakB, 9341553868);
  EXPECT_EQ(m.Points[1].Res, 1024);
  EXPECT_EQ(m.Points[1].Backend, "vulkan");
  EXPECT_EQ(m.Points[1].PeakB, 13958643712);
  EXPECT_EQ(m.Points[2].Res, 1024);
  EXPECT_EQ(m.Points[2].Backend, "cuda");
  EXPECT_EQ(m.Points[2].PeakB, 10415295692);
}

TEST(Estimate, MeasuredInterpolatedExtrapolated) {
  struct Case {
    int64_t res;
    const char* backend;
    int64_t peak;
    bool measured;
  };
  // With at most two points per backend, the table cannot hit a measured size inside the range;
  // the next test does so at 768. For 896 the share is (896 − 768) / 256 = 0.5.
  const Case cases[] = {
      {512, "cuda", 10415295692, false},   // below the only point
      {1024, "cuda", 10415295692, true},
      {512, "metal", 9341553868, false},   // borrows the vulkan points
      {768, "vulkan", 9341553868, true},
      {1024, "vulkan", 13958643712, true},
      {896, "vulkan", 9341553868 + 2308544922, false},  // halfway between the two points
      {1536, "cuda", 6657199308 + 19025362944, false},  // 3758096384 × (1536/1024)^4
      {1024, "rocm", 13958643712, false},  // a measured size, but not on this backend
      {768, "metal", 9341553868, false},
  };
  for (const Case& c : cases) {
    auto [peak, measured] = ReferenceImage().Estimate(c.res, c.backend);
    EXPECT_EQ(peak, c.peak) << c.res << " " << c.backend;
    EXPECT_EQ(measured, c.measured) << c.res << " " << c.backend;
  }
}

TEST(Estimate, PointsOutOfOrderAndNoPoints) {
  // The points are listed out of order on purpose: without sorting, the first and last entries
  // would not bound the range.
  ImageModel m{.Name = "m",
               .WeightsB = 1000,
               .Points = {{1024, "cuda", 5000}, {512, "cuda", 2000}, {768, "cuda", 3000}}};
  auto [points, own] = m.pointsFor("cuda");
  EXPECT_TRUE(own);
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(points[0].Res, 512);
  EXPECT_EQ(points[2].Res, 1024);
  // 640 is halfway from 512 to 768, so the peak is 2000 + 0.5 × 1000 = 2500.
  EXPECT_EQ(m.Estimate(640, "cuda"), std::make_pair(int64_t{2500}, false));
  EXPECT_EQ(m.Estimate(768, "cuda"), std::make_pair(int64_t{3000}, true));
  // Doubling the side multiplies the 4000 bytes above the weights by 2^4 = 16.
  EXPECT_EQ(m.Estimate(2048, "cuda"), std::make_pair(int64_t{1000 + 4000 * 16}, false));
  // No points of the backend and none of vulkan: nothing fits.
  for (int64_t res : {0, 512, 4096}) {
    // The estimate does not depend on the size here, since the empty list is handled before any
    // comparison, even for size 0.
    EXPECT_EQ(m.Estimate(res, "metal"), std::make_pair(int64_t{4611686018427387903}, false));
    EXPECT_EQ(ImageModel{}.Estimate(res, "vulkan").first, 4611686018427387903);
  }
}

}  // namespace
}  // namespace fit

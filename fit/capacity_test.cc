#include "fit/capacity.h"

#include <gtest/gtest.h>

#include "fit/machine.h"

namespace fit {
namespace {

TEST(ReferenceModels, Ladder) {
  const auto& models = ReferenceModels();
  ASSERT_EQ(models.size(), 7u);
  struct Row {
    const char* name;
    double params;
    int64_t layers;
    int64_t size;
  };
  // 14B and 405B: the float product falls just below a whole number.
  const Row rows[] = {
      {"4B", 4, 36, 2445000000},      {"8B", 8, 36, 4890000000},
      {"14B", 14, 40, 8557499999},    {"32B", 32, 64, 19560000000},
      {"70B", 70, 80, 42787500000},   {"120B", 120, 96, 73350000000},
      {"405B", 405, 126, 247556249999},
  };
  for (size_t i = 0; i < 7; ++i) {
    const Model& m = models[i];
    EXPECT_EQ(m.Name, rows[i].name);
    EXPECT_EQ(m.ParamsB, rows[i].params);
    EXPECT_EQ(m.Layers, rows[i].layers);
    EXPECT_EQ(m.SizeBytes, rows[i].size) << m.Name;
    EXPECT_EQ(m.Quant.Name, "Q4_K_M");
    EXPECT_EQ(m.Arch, "reference");
    EXPECT_EQ(m.HeadDim, 128);
    EXPECT_EQ(m.KVHeads, 8);
    EXPECT_EQ(m.CtxMax, 131072);
    EXPECT_EQ(m.File, "");
    EXPECT_EQ(m.Experts, 0);
  }
}

TEST(Capacity, ReferenceModelsThatFit) {
  const Device rtx4090{.Name = "NVIDIA GeForce RTX 4090",
                       .Backend = "cuda",
                       .TotalB = 24 * kGiB,
                       .FreeB = 23 * kGiB};
  const Device m1Max{.Name = "Apple M1 Max",
                     .Backend = "metal",
                     .TotalB = 64 * kGiB,
                     .FreeB = 60 * kGiB,
                     .Unified = true};
  const Device rtx4060ti{.Name = "NVIDIA GeForce RTX 4060 Ti",
                         .Backend = "cuda",
                         .TotalB = 16 * kGiB,
                         .FreeB = 31 * kGiB / 2};
  using Names = std::vector<std::string>;
  struct Case {
    const char* what;
    std::vector<Device> devices;
    int64_t ramFreeB;
    bool tensorParallel;
    Names fits;
    const char* largest;
  };
  const Case cases[] = {
      // The 32B model fits in the usable memory and decodes at about 29 tokens/s.
      {"one 4090", {rtx4090}, 32 * kGiB, false, {"4B", "8B", "14B", "32B"}, "32B"},
      // The 70B model fits the unified memory but decodes at about 5 tokens/s, the 32B at
      // 11.6: both below the floor of 12.
      {"M1 Max", {m1Max}, 32 * kGiB, false, {"4B", "8B", "14B"}, "14B"},
      // Four slow cards one after another read at 288 GB/s; working together at
      // 0.6 × 1152, fast enough for the 32B model.
      {"four 4060 Ti", {rtx4060ti, rtx4060ti, rtx4060ti, rtx4060ti}, 32 * kGiB, false,
       {"4B", "8B", "14B"}, "14B"},
      {"four 4060 Ti in parallel", {rtx4060ti, rtx4060ti, rtx4060ti, rtx4060ti}, 32 * kGiB,
       true, {"4B", "8B", "14B", "32B"}, "32B"},
      // Only the first pool counts, and never the processor.
      {"first pool only", {{.Name = "tiny", .Backend = "vulkan", .TotalB = kGiB, .FreeB = kGiB},
                           rtx4090},
       256 * kGiB, false, {}, ""},
      {"no accelerator", {{.Name = "CPU", .Backend = "cpu", .TotalB = 256 * kGiB,
                           .FreeB = 256 * kGiB}},
       256 * kGiB, false, {}, ""},
      {"nothing", {}, 256 * kGiB, false, {}, ""},
  };
  for (const Case& c : cases) {
    CapacityResult got = Capacity(c.devices, c.ramFreeB, c.tensorParallel);
    EXPECT_EQ(got.Fits, c.fits) << c.what;
    EXPECT_EQ(got.Largest, c.largest) << c.what;
  }
}

}  // namespace
}  // namespace fit

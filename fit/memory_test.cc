/*
 * Pins the memory and speed estimates to figures worked out by hand. Devices are first gathered
 * into pools with usable memory and speed, and the speed tests feed a pool, a machine and a model
 * into speeds, which rests on the same sizes as memNeed. Many comparisons are exact on purpose:
 * the order of the floating-point steps is part of the contract, so regrouping a sum can fail a
 * test.
 */
#include "fit/memory.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "fit/machine.h"
#include "fit/speed_model.h"

namespace fit {
namespace {

// Carries no bandwidth or TFLOPS. The 1008 and 82 expected in the speed tests are looked up from
// the name.
const Device k4090{.Name = "NVIDIA GeForce RTX 4090",
                   .Backend = "cuda",
                   .TotalB = 24 * kGiB,
                   .FreeB = 23 * kGiB};

// The dense 8B model of the worked figures: 32 layers, 8 key/value heads of width 128.
Model dense8B() {
  return {.SizeBytes = 4900000000,
          .Quant = QuantByName("Q4_K_M").first,
          .Layers = 32,
          .KVHeads = 8,
          .HeadDim = 128};
}

// A mixture of 128 experts with 8 active, 30B parameters, host-resident embeddings and a
// projector.
Model moe30B() {
  return {.SizeBytes = 18000000000,
          .MmprojB = 100000000,
          .Quant = QuantByName("Q4_K_M").first,
          .Layers = 48,
          .KVHeads = 4,
          .HeadDim = 128,
          .Experts = 128,
          .Active = 8,
          .HostB = 300000000,
          .ParamsB = 30};
}

TEST(Pools, UsableMemoryPerDevice) {
  struct Case {
    const char* what;
    Device d;
    int64_t usable;
  };
  // Usable memory is free memory less a reserve and a further 350 MiB, never below 0. The reserve
  // is 6 % of the total but at least 1 GiB, or for unified memory a quarter but at least 8 GiB: 64
  // GiB unified keeps back 16, while 16 GiB keeps back 8 and not 4.
  const Case cases[] = {
      // 6 % of 24 GiB, truncated, is above the 1 GiB floor.
      {"discrete", k4090, 23 * kGiB - 1546188226 - 350 * kMiB},
      {"discrete floor", {.Backend = "cuda", .TotalB = 8 * kGiB, .FreeB = 6 * kGiB},
       6 * kGiB - kGiB - 350 * kMiB},
      {"unified quarter",
       {.Backend = "metal", .TotalB = 64 * kGiB, .FreeB = 40 * kGiB, .Unified = true},
       40 * kGiB - 16 * kGiB - 350 * kMiB},
      {"unified floor",
       {.Backend = "metal", .TotalB = 16 * kGiB, .FreeB = 12 * kGiB, .Unified = true},
       12 * kGiB - 8 * kGiB - 350 * kMiB},
      {"below the reserve", {.Backend = "cuda", .TotalB = 8 * kGiB, .FreeB = kGiB}, 0},
      {"exactly the reserve",
       {.Backend = "cuda", .TotalB = 8 * kGiB, .FreeB = kGiB + 350 * kMiB}, 0},
      {"absurd sizes", {.Backend = "cuda", .TotalB = std::numeric_limits<int64_t>::max(),
                        .FreeB = std::numeric_limits<int64_t>::min()}, 0},
  };
  for (const Case& c : cases) {
    auto ps = pools({.Devices = {c.d}});
    ASSERT_EQ(ps.size(), 1u) << c.what;
    EXPECT_EQ(ps[0].UsableB, c.usable) << c.what;
  }
}

TEST(Pools, GroupedByBackendInFirstSeenOrder) {
  Machine m{.Devices = {
                {.Name = "CPU", .Backend = "cpu", .TotalB = 64 * kGiB, .FreeB = 60 * kGiB},
                {.Name = "A", .Backend = "vulkan", .TotalB = 16 * kGiB, .FreeB = 10 * kGiB},
                k4090,
                {.Name = "B", .Backend = "vulkan", .TotalB = 8 * kGiB, .FreeB = kGiB,
                 .Unified = true},
                {.Name = "C", .Backend = "vulkan", .TotalB = 16 * kGiB, .FreeB = 10 * kGiB},
            }};
  auto ps = pools(m);
  ASSERT_EQ(ps.size(), 2u) << "the processor entry is no pool";
  EXPECT_EQ(ps[0].Backend, "vulkan");
  EXPECT_FALSE(ps[0].Unified) << "taken from the first device of the backend";
  EXPECT_EQ(ps[0].Names, (std::vector<std::string>{"A", "B", "C"}))
      << "a device that adds no memory is still named";
  // 6 % of 16 GiB is below the 1 GiB floor.
  EXPECT_EQ(ps[0].UsableB, 2 * (10 * kGiB - kGiB - 350 * kMiB));
  EXPECT_EQ(ps[1].Backend, "cuda");
  EXPECT_EQ(ps[1].Names, (std::vector<std::string>{"NVIDIA GeForce RTX 4090"}));
}

TEST(Pools, SpeedFigures) {
  Device a = k4090;
  // Free memory above the total is deliberate: it gives this device three times the weight of the
  // other one. Its name is unknown, so it states its own speed.
  Device slow{.Name = "x", .Backend = "cuda", .TotalB = 24 * kGiB, .FreeB = 23 * kGiB * 3,
              .BandwidthGBs = 336, .TFLOPS = 10};
  auto ps = pools({.Devices = {a, a}});
  // Two equal cards read no faster than one, since the layers run in turn. Tensor parallelism adds
  // a fifth, 1008 * 1.2 = 1209.6, and leaves TFLOPS alone.
  EXPECT_EQ(ps[0].Bandwidth, 1008);
  EXPECT_EQ(ps[0].TFLOPS, 82);
  ps = pools({.Devices = {a, a}, .TensorParallel = true});
  EXPECT_DOUBLE_EQ(ps[0].Bandwidth, 1209.6);
  EXPECT_EQ(ps[0].TFLOPS, 82);

  // Weighted by free memory: one part at 1008 GB/s, three at 336.
  ps = pools({.Devices = {a, slow}});
  // Bandwidth is a harmonic mean, because the read times add up: 4 / (10 / 1008) = 403.2 GB/s,
  // where a plain mean would give 504. TFLOPS is a plain weighted mean, 112 / 4 = 28.
  EXPECT_DOUBLE_EQ(ps[0].Bandwidth, 4 / (1 / 1008.0 + 3 / 336.0));
  EXPECT_DOUBLE_EQ(ps[0].TFLOPS, (82 + 3 * 10) / 4.0);

  // No free memory: both figures stay 0, even under tensor parallelism.
  Device empty = a;
  empty.FreeB = 0;
  ps = pools({.Devices = {empty, empty}, .TensorParallel = true});
  EXPECT_EQ(ps[0].Bandwidth, 0);
  EXPECT_EQ(ps[0].TFLOPS, 0);
  auto [decode, prefill] = speeds(ps[0], {}, dense8B(), 8192, 1, "f16", "", 1);
  EXPECT_EQ(decode, 0);
  EXPECT_EQ(prefill, 0);
}

TEST(Headroom, FifthOfFreeMemoryAtLeast4GiB) {
  const std::pair<int64_t, int64_t> cases[] = {
      {32 * kGiB, 32 * kGiB - 32 * kGiB / 5},
      {32 * kGiB + 3, 32 * kGiB + 3 - (32 * kGiB + 3) / 5},
      {8 * kGiB, 4 * kGiB},
      {4 * kGiB + 1, 1},
      {4 * kGiB, 0},
      {3 * kGiB, 0},
      {0, 0},
      {std::numeric_limits<int64_t>::min(), 0},
  };
  // Integer division rounds the fifth down, which the odd 32 GiB + 3 shows. The smallest int64_t
  // must give 0, where a plain subtraction would overflow.
  for (auto [free, want] : cases) EXPECT_EQ(headroom(free), want) << free;
}

TEST(MemNeed, DenseModel) {
  Model m = dense8B();
  // 2 bytes * (128 + 128) * 8 heads * 32 layers. Over 8192 tokens that makes exactly 1 GiB of
  // cache.
  EXPECT_EQ(kvPerToken(m, "f16"), 131072);
  EXPECT_EQ(kvPerToken(m, "bf16"), 131072) << "unknown types count like f16";
  EXPECT_EQ(computeBuffer(8192), 157286400 + 6144 * 8192);

  auto [accel, sys] = memNeed(m, 8192, 1, "f16", "", 1);
  EXPECT_EQ(accel, 4900000000.0 + 1073741824 + 207618048);
  EXPECT_EQ(sys, 0);
  auto [accelQ8, sysQ8] = memNeed(m, 8192, 1, "q8_0", "", 1);
  EXPECT_EQ(accelQ8, 4900000000.0 + 570425344 + 207618048);
  EXPECT_EQ(memNeed(m, 8192, 1, "q4_0", "", 1).first, 4900000000.0 + 301989888 + 207618048);

  // Every slot holds a full context; the compute buffer does not grow with the slots.
  EXPECT_EQ(memNeed(m, 8192, 3, "f16", "", 1).first,
            4900000000.0 + 3 * 1073741824.0 + 207618048);
}

TEST(MemNeed, HybridModelCachesOnlyItsAttentionLayers) {
  Model m = dense8B();
  m.AttnLayers = 8;
  m.KeyDim = 256;
  m.ValDim = 0;  // the key length
  m.SSMStateB = 75497472;
  // Key length 256 also serves as the value length, hence 512, and 8 attention layers replace the
  // 32. The recurrent state is then added once per slot, whatever the context.
  EXPECT_EQ(kvPerToken(m, "f16"), 2.0 * 512 * 8 * 8);
  EXPECT_EQ(memNeed(m, 1024, 2, "f16", "", 1).first,
            2 * 75497472.0 + 2 * 1024 * 65536.0 + 4900000000.0 + (157286400 + 6144 * 1024));
}

TEST(MemNeed, OffloadModes) {
  Model m = moe30B();
  EXPECT_EQ(activeShare(m), 0.175);
  EXPECT_EQ(nonExpertBytes(m), 18e9 * 0.12);
  // Figures worked through in the order of the model, in 64-bit floats.
  auto [accel, sys] = memNeed(m, 4096, 2, "f16", "", 1);
  // Cache 805306368, weights 17.8e9 without the host part, and buffer 182452224. In "moe" mode the
  // weights on the accelerator shrink to 2.16e9 - 0.3e9 = 1.86e9, plus the projector.
  EXPECT_EQ(accel, 18787758592.0);
  EXPECT_EQ(sys, 300000000.0);
  std::tie(accel, sys) = memNeed(m, 4096, 2, "f16", "moe", 1);
  EXPECT_EQ(accel, 2947758592.0);
  EXPECT_EQ(sys, 16140000000.0);
  std::tie(accel, sys) = memNeed(m, 4096, 2, "f16", "layers", 0.5);
  EXPECT_EQ(accel, 9485105408.0);
  EXPECT_EQ(sys, 9602653184.0);

  // Host weights larger than the non-expert share leave nothing extra on the accelerator.
  m.HostB = 3000000000;
  std::tie(accel, sys) = memNeed(m, 4096, 2, "f16", "moe", 1);
  EXPECT_EQ(accel, 805306368.0 + 100000000 + 0 + (157286400 + 6144 * 4096));
  EXPECT_EQ(sys, 18e9 + 1e8 - 3e9 - 1e8 + 3e9);

  // An explicit active count wins over the expert counts, when it is below the total.
  m.ActiveB = 3;
  EXPECT_EQ(activeShare(m), 0.1);
  EXPECT_EQ(nonExpertBytes(m), 18e9 * 0.1);
  m.ActiveB = 40;
  EXPECT_EQ(activeShare(m), 0.175);
  EXPECT_EQ(activeShare(dense8B()), 1);
  EXPECT_EQ(activeBytes(dense8B()), 4.9e9);
}

TEST(Speeds, WorkedFigures) {
  pool p{.Backend = "cuda", .Bandwidth = 1008, .TFLOPS = 82};
  Model m = dense8B();
  auto [decode1, prefill] = speeds(p, {}, m, 8192, 1, "f16", "", 1);
  // Equality to the last bit catches a changed order of operations, and the looser check below
  // shows the figure in readable form.
  EXPECT_EQ(decode1, 111.24045609858321);
  EXPECT_NEAR(decode1, 111.2, 0.05);
  EXPECT_EQ(prefill, 1790.0892857142856);
  auto [decode4, prefill4] = speeds(p, {}, m, 8192, 4, "f16", "", 1);
  EXPECT_EQ(decode4, 58.54760847293853);
  EXPECT_EQ(prefill4, prefill) << "prefill does not depend on the slots";
  EXPECT_EQ(slotFactor(0), 1);
  EXPECT_EQ(slotFactor(-3), 1);

  // Offloaded modes read part of the weights from system memory and prefill at 0.4.
  Machine fastRAM{.RAMBandGBs = 80};
  Model moe = moe30B();
  auto [decodeMoE, prefillMoE] = speeds(p, fastRAM, moe, 4096, 2, "f16", "moe", 1);
  EXPECT_EQ(decodeMoE, 31.35965806655355);
  EXPECT_EQ(prefillMoE, 2733.3333333333335 * 0.4);
  auto [decodeLayers, prefillLayers] = speeds(p, fastRAM, moe, 4096, 2, "f16", "layers", 0.5);
  EXPECT_EQ(decodeLayers, 21.61786385632643);
  EXPECT_EQ(prefillLayers, prefillMoE);
  EXPECT_EQ(speeds(p, fastRAM, moe, 4096, 2, "f16", "", 1).second, 2733.3333333333335);
  // Without a figure of its own the system memory reads 50 GB/s.
  EXPECT_LT(speeds(p, {}, moe, 4096, 2, "f16", "moe", 1).first, decodeMoE);
}

TEST(Speeds, Efficiency) {
  const std::pair<const char*, double> cases[] = {
      {"cuda", 0.6}, {"rocm", 0.5}, {"metal", 0.6}, {"vulkan", 0.4}, {"cpu", 0.55}, {"", 0.55},
  };
  for (auto [backend, want] : cases) EXPECT_EQ(efficiency(backend), want) << backend;
}

}  // namespace
}  // namespace fit

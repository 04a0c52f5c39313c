/*
 * Feeds parseNvidiaL a fixed listing and checks both the parsed cards and the text that
 * describeGPUs makes of them.
 */
#include "garnock/node/probe/gpu_list.h"

#include <gtest/gtest.h>

namespace garnock {
namespace {

// The listing opens with a MIG line that has no card yet and ends with an unrelated line, and
// neither may leave a trace. The card without instances shows that MIG lines don't attach to an
// earlier card.
TEST(GPUList, ParsesCardsAndMIGInstances) {
  auto gpus = parseNvidiaL(
      "  MIG 1g.10gb     Device  0: (UUID: MIG-before-any-card)\r\n"
      "GPU 0: NVIDIA GeForce RTX 4090 (UUID: GPU-1b2c3d4e-0000)\r\n"
      "GPU 1: NVIDIA A100-SXM4-80GB (UUID: GPU-9f8e)\r\n"
      "  MIG 3g.40gb     Device  0: (UUID: MIG-aaaa-1111)\r\n"
      "  MIG 1c.2g.20gb  Device  1: (UUID: MIG-bbbb-2222)\n"
      "  MIG weird       Device  2: (UUID: MIG-cccc-3333)\n"
      "garbage\n");
  ASSERT_EQ(gpus.size(), 2u);
  EXPECT_EQ(gpus[0], (NvidiaGPU{.Index = 0, .Name = "NVIDIA GeForce RTX 4090", .UUID = "GPU-1b2c3d4e-0000", .MIG = {}}));
  ASSERT_EQ(gpus[1].MIG.size(), 3u);
  EXPECT_EQ(gpus[1].MIG[0], (MIGInstance{.Profile = "3g.40gb", .Index = 0, .UUID = "MIG-aaaa-1111", .MemGiB = 40}));
  EXPECT_EQ(gpus[1].MIG[1].MemGiB, 20);
  // "weird" names no size, so the memory is 0 and the instance is still kept.
  EXPECT_EQ(gpus[1].MIG[2].MemGiB, 0);

  EXPECT_EQ(describeGPUs(gpus),
            "GPU 0  NVIDIA GeForce RTX 4090  -devices 0\n"
            "GPU 1  NVIDIA A100-SXM4-80GB  (MIG on: 3 instances; one agent per instance)\n"
            "  MIG 3g.40gb       40 GB  -devices MIG-aaaa-1111\n"
            "  MIG 1c.2g.20gb    20 GB  -devices MIG-bbbb-2222\n"
            "  MIG weird          0 GB  -devices MIG-cccc-3333\n");
  // Text without card lines parses to an empty list, which has its own message.
  EXPECT_EQ(describeGPUs(parseNvidiaL("No devices were found\n")), "no NVIDIA GPU found\n");
}

}  // namespace
}  // namespace garnock

#include "client/gpu/machine.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "client/test_support/gpu_rig.h"
#include "fit/capacity.h"

namespace client {
namespace {

using testing::GPURig;

constexpr double kGiB = 1073741824.0;

// Free memory equals the total and the PCIe link stays empty, so a test that needs other values
// sets them itself.
MachineGPU card(int index, double gib = 24) {
  return MachineGPU{.Index = index, .Name = "NVIDIA GeForce RTX 3090", .Vendor = "nvidia", .TotalGiB = gib, .FreeGiB = gib};
}

TEST(ParseSMI, RowsOfTheProfileQuery) {
  // The blank line, the row without a numeric index and the three-field row are dropped. The last
  // row has four fields and is kept without a link, its unreadable total becoming 0. Memory
  // arrives in MiB: 24576 / 1024 = 24 and 20480 / 1024 = 20.
  std::vector<MachineGPU> gpus = parseSMI(
      "\n0, NVIDIA GeForce RTX 3090, 24576, 20480, 4, 16\n"
      "GPU, no index, 1, 2\n"
      "1, too short, 3\n"
      "3, NVIDIA A100, [N/A], 1024\n");
  ASSERT_EQ(gpus.size(), 2u);
  EXPECT_EQ(gpus[0].Index, 0);
  EXPECT_EQ(gpus[0].Name, "NVIDIA GeForce RTX 3090");
  EXPECT_EQ(gpus[0].Vendor, "nvidia");
  EXPECT_EQ(gpus[0].TotalGiB, 24);
  EXPECT_EQ(gpus[0].FreeGiB, 20);
  EXPECT_EQ(gpus[0].PCIe, "gen4 x16");
  EXPECT_EQ(gpus[1].Index, 3);
  EXPECT_EQ(gpus[1].TotalGiB, 0);
  EXPECT_EQ(gpus[1].FreeGiB, 1);
  EXPECT_EQ(gpus[1].PCIe, "");
}

// Cells are separated by tabs. The extra affinity column and the legend after the blank line must
// not be taken for GPUs.
constexpr const char* kNVLinkTopo =
    "\tGPU0\tGPU1\tCPU Affinity\n"
    "GPU0\t X \tNV4\t0-15\n"
    "GPU1\tNV4\t X \t0-15\n"
    "\nLegend:\n  X    = Self\n";

TEST(BuildProfile, IslandsFromTheTopology) {
  const int64_t free = 64LL << 30;

  // A single card has no links to look up, so the empty topology brings no note.
  MachineProfile one = BuildProfile({card(0)}, "", free);
  ASSERT_EQ(one.Islands.size(), 1u);
  EXPECT_EQ(one.Islands[0].Link, "单卡");
  EXPECT_EQ(one.Islands[0].GPUs, std::vector<int>{0});
  EXPECT_EQ(one.Note, "");
  EXPECT_EQ(one.RAMGiB, 64);
  EXPECT_FALSE(one.Islands[0].Fits.empty());
  EXPECT_EQ(one.Islands[0].Largest, one.Islands[0].Fits.back());

  MachineProfile joined = BuildProfile({card(0), card(1)}, kNVLinkTopo, free);
  ASSERT_EQ(joined.Islands.size(), 1u);
  const MachineIsland& is = joined.Islands[0];
  EXPECT_EQ(is.GPUs, (std::vector<int>{0, 1}));
  EXPECT_EQ(is.Link, "NVLink");
  EXPECT_EQ(is.MemGiB, 48);
  std::vector<fit::Device> devices(2, fit::Device{.Name = "NVIDIA GeForce RTX 3090", .Backend = "cuda",
                                                  .TotalB = 24LL << 30, .FreeB = 24LL << 30});
  // The expected sizes come from fit::Capacity on two equal 24 GiB devices, so this test follows
  // that calculation and does not fix a list of its own.
  EXPECT_EQ(is.Fits, fit::Capacity(devices, free, true).Fits);
  EXPECT_EQ(joined.Note, "");
  EXPECT_EQ(islandText(is), "[0 1] NVLink 48 GiB " + is.Largest);

  // An unreadable matrix, or one of another size, leaves each card alone.
  for (std::string_view topo : {std::string_view("no matrix here"), std::string_view(kNVLinkTopo)}) {
    // The second matrix covers two GPUs but three cards are given, so it is dropped whole: even
    // cards 0 and 1, which it joins by NV4, end up apart.
    MachineProfile apart = BuildProfile({card(0), card(1), card(2)}, topo, free);
    ASSERT_EQ(apart.Islands.size(), 3u) << topo;
    EXPECT_EQ(apart.Islands[2].GPUs, std::vector<int>{2});
    EXPECT_EQ(apart.Islands[2].Link, "单卡");
    EXPECT_EQ(apart.Islands[2].MemGiB, 24);
    EXPECT_EQ(apart.Note, kNoTopologyNote);
  }
}

TEST(BuildProfile, NoGPUAndTheJSONForm) {
  MachineProfile none = BuildProfile({}, "", 0);
  // Empty lists are written as null rather than [], and a memory figure of 0 leaves "ram_gib" out.
  EXPECT_EQ(base::json::Canonical(ToJSON(none)),
            R"({"gpus":null,"islands":null,"note":"没有找到显卡：这台电脑只能用处理器，只适合很小的模型"})");

  MachineProfile p = BuildProfile({card(0)}, "", 1LL << 30);
  p.GPUs[0].PCIe = "gen4 x16";
  nlohmann::ordered_json j = ToJSON(p);
  // The false Unified and Estimated flags leave no members behind.
  EXPECT_EQ(j["gpus"][0].dump(),
            R"({"index":0,"name":"NVIDIA GeForce RTX 3090","vendor":"nvidia","total_gib":24.0,"free_gib":24.0,"pcie":"gen4 x16"})");
  EXPECT_EQ(j["ram_gib"], 1);
  EXPECT_EQ(j["islands"][0]["link"], "单卡");
  EXPECT_FALSE(j.contains("note"));
}

TEST(MarkIntegrated, SmallSharedGPUsWithEnoughMemory) {
  // With 32 GiB in total the Intel GPU is expected to go from 2 to 24 GiB, and its free memory
  // becomes the 10 GiB the system has free.
  const int64_t total = 32LL << 30, free = 10LL << 30;
  std::vector<MachineGPU> gpus = {{.Index = 0, .Name = "Intel Iris Xe", .Vendor = "intel", .TotalGiB = 2, .FreeGiB = 2},
                                  {.Index = 1, .Name = "Radeon RX 7900", .Vendor = "amd", .TotalGiB = 24, .FreeGiB = 24},
                                  {.Index = 2, .Name = "Apple M2", .Vendor = "apple", .TotalGiB = 16, .FreeGiB = 16}};
  // markIntegrated changes the list in place, so the second case needs a copy taken before the
  // first call.
  std::vector<MachineGPU> small = gpus;
  markIntegrated(gpus, total, free);
  EXPECT_EQ(gpus[0].TotalGiB, 24);
  EXPECT_EQ(gpus[0].FreeGiB, 10);
  EXPECT_TRUE(gpus[0].Unified && gpus[0].Estimated);
  // The Radeon's own 24 GiB equals the Intel estimate, so the flags are what show that it was left
  // alone.
  EXPECT_EQ(gpus[1].TotalGiB, 24);
  EXPECT_FALSE(gpus[1].Unified || gpus[1].Estimated);
  EXPECT_TRUE(gpus[2].Unified);
  EXPECT_FALSE(gpus[2].Estimated);

  // 8 GiB is below the 12 GiB limit, and then even the Apple GPU is not marked as unified.
  markIntegrated(small, 8LL << 30, free);
  EXPECT_EQ(small[0].TotalGiB, 2);
  EXPECT_FALSE(small[0].Unified || small[0].Estimated || small[2].Unified);
}

TEST(CollectMachine, FromNvidiaSMI) {
  GPURig rig(NVIDIA_SMI_STANDIN);
  // Meminfo takes KiB, as the real file does: 64 << 20 KiB is 64 GiB.
  rig.Meminfo(64LL << 20, 40LL << 20);
  const std::string two = R"([{"name": "NVIDIA GeForce RTX 3090", "memory_mib": 24576, "memory_free_mib": 20480},
                              {"name": "NVIDIA GeForce RTX 3090", "memory_mib": 24576, "pcie_gen": 3, "pcie_width": 8}])";

  rig.Machine(R"({"topo": "garbled output\n", "gpus": )" + two + "}");
  MachineProfile p = CollectMachine(rig.tools);
  ASSERT_EQ(p.GPUs.size(), 2u);
  EXPECT_EQ(p.GPUs[0].FreeGiB, 20);
  EXPECT_EQ(p.GPUs[1].PCIe, "gen3 x8");
  EXPECT_EQ(p.Islands.size(), 2u);
  EXPECT_EQ(p.Note, kNoTopologyNote);
  // The profile carries the available 40 GiB, not the total of 64.
  EXPECT_EQ(p.RAMGiB, 40);

  // The matrix counts even when the tool reports a failure after printing it.
  rig.Machine(R"({"topo": [["X", "NV4"], ["NV4", "X"]], "topo_fail": true, "gpus": )" + two + "}");
  p = CollectMachine(rig.tools);
  ASSERT_EQ(p.Islands.size(), 1u);
  EXPECT_EQ(p.Islands[0].Link, "NVLink");
  EXPECT_EQ(p.Islands[0].MemGiB, 48);
}

TEST(CollectMachine, ProbedGPUsWithoutNvidiaSMI) {
  GPURig rig(NVIDIA_SMI_STANDIN);
  // Without nvidia-smi the GPU has to come from the probed card, whose 2 GiB then goes through the
  // shared-memory estimate: 24 of 32 GiB in total, 12 free.
  rig.NoSMI();
  rig.Card(0, "8086", "46a6", 2LL << 30);
  rig.Meminfo(32LL << 20, 12LL << 20);
  MachineProfile p = CollectMachine(rig.tools);
  ASSERT_EQ(p.GPUs.size(), 1u);
  EXPECT_EQ(p.GPUs[0].Vendor, "intel");
  EXPECT_EQ(p.GPUs[0].TotalGiB, 24);
  EXPECT_EQ(p.GPUs[0].FreeGiB, 12);
  EXPECT_TRUE(p.GPUs[0].Unified && p.GPUs[0].Estimated);
  EXPECT_EQ(p.Islands[0].Link, "单卡");

  // Unreadable memory figures give 0, so no estimate and no "ram_gib".
  rig.Meminfo(0, 0);
  p = CollectMachine(rig.tools);
  EXPECT_EQ(p.GPUs[0].TotalGiB, 2);
  EXPECT_FALSE(ToJSON(p).contains("ram_gib"));
}

TEST(Meminfo, TotalAndAvailable) {
  GPURig rig(NVIDIA_SMI_STANDIN);
  // No meminfo has been written yet, so the read fails and gives 0.
  EXPECT_EQ(ramTotal(rig.tools), 0);
  rig.Meminfo(16384, 8192);
  EXPECT_EQ(ramTotal(rig.tools), 16LL << 20);
  EXPECT_EQ(ramFree(rig.tools), 8LL << 20);
}

TEST(MachineCache, CollectsAtMostEveryThirtySeconds) {
  GPURig rig(NVIDIA_SMI_STANDIN);
  rig.Machine(R"({"gpus": [{"name": "NVIDIA GeForce RTX 3090", "memory_mib": 24576}]})");
  base::FakeClock clock;
  machineCache cache(rig.tools, clock);
  EXPECT_EQ(cache.get().GPUs.size(), 1u);
  const int once = rig.Calls();
  EXPECT_EQ(once, 1) << "one card: no topology run";
  // Exactly 30 seconds is still fresh; the next second makes the profile 31 seconds old and causes
  // a second collection.
  clock.Advance(base::kSecond * 30);
  EXPECT_EQ(cache.get().GPUs.size(), 1u);
  EXPECT_EQ(rig.Calls(), once);
  clock.Advance(base::kSecond);
  (void)cache.get();
  EXPECT_EQ(rig.Calls(), 2 * once);
}

}  // namespace
}  // namespace client

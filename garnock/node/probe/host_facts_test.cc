/*
 * The tests build a small system tree in a temporary folder and have readHostOSAt read it in place
 * of the real one, so memory, power and cgroup facts don't depend on the machine running them. One
 * test supplies the files and later changes a single one; the other supplies none and compares the
 * whole struct.
 */
#include "garnock/node/probe/host_facts.h"

#include <gtest/gtest.h>

#include "base/fs.h"

namespace garnock {
namespace {

void put(const base::fs::TempDir& root, const std::string& path, const std::string& text) {
  const std::string full = root.Path(path);
  ASSERT_TRUE(base::fs::MkdirAll(full.substr(0, full.rfind('/'))));
  ASSERT_TRUE(base::fs::WriteAtomic(full, text, 0644));
}

TEST(HostFacts, ReadsMemoryDiskPowerAndLimitsFromTheSystemFiles) {
  base::fs::TempDir root;
  // In MiB these are 32768000 / 1024 = 32000 and 16384000 / 1024 = 16000. MemFree is far smaller,
  // so reading it instead of MemAvailable would fail the test.
  put(root, "proc/meminfo", "MemTotal:       32768000 kB\nMemFree:  100 kB\nMemAvailable:   16384000 kB\n");
  put(root, "sys/class/power_supply/AC/type", "Mains\n");
  put(root, "sys/class/power_supply/AC/online", "1\n");
  put(root, "sys/class/power_supply/BAT0/type", "Battery\n");
  put(root, "sys/class/power_supply/BAT0/status", "Charging\n");
  // The path after "0::" is the folder below sys/fs/cgroup that must hold the two limit files.
  put(root, "proc/self/cgroup", "0::/user.slice/node.scope\n");
  put(root, "sys/fs/cgroup/user.slice/node.scope/cpu.max", "200000 100000\n");
  put(root, "sys/fs/cgroup/user.slice/node.scope/memory.max", "max\n");
  put(root, "dev/kvm", "");

  HostFacts h{.CPUThreads = 8};
  readHostOSAt(h, root.path(), root.path(), true);
  EXPECT_EQ(h.CPUThreads, 8);
  EXPECT_EQ(h.MemTotalMiB, 32000);
  EXPECT_EQ(h.MemAvailMiB, 16000);
  EXPECT_GT(h.DiskFreeGiB, 0);
  EXPECT_EQ(h.Power, "mains");
  EXPECT_EQ(h.Isolation, std::vector<std::string>{"wasm"});
  EXPECT_TRUE(h.KVM);
  EXPECT_TRUE(h.Runsc);
  EXPECT_EQ(h.CgroupCPUMax, "200000 100000");
  EXPECT_EQ(h.CgroupMemMax, "max");

  // The battery still says "Charging" here, so the adapter's online value has to decide.
  put(root, "sys/class/power_supply/AC/online", "0\n");
  HostFacts onBattery;
  readHostOSAt(onBattery, "", root.path(), false);
  EXPECT_EQ(onBattery.Power, "battery");
  EXPECT_EQ(onBattery.DiskFreeGiB, 0);
  EXPECT_FALSE(onBattery.Runsc);
}

TEST(HostFacts, AMachineThatTellsNothingLeavesTheFactsEmpty) {
  base::fs::TempDir root;
  HostFacts h;
  readHostOSAt(h, root.Path("missing"), root.path(), false);
  EXPECT_EQ(h, (HostFacts{.Isolation = {"wasm"}}));
}

}  // namespace
}  // namespace garnock

/*
 * Checks the parsing of a made-up stat file, the arithmetic between two readings, and one real
 * reading of this computer.
 */
#include "client/gpu/cpu_use.h"

#include <gtest/gtest.h>

#include "base/fs.h"

namespace client {
namespace {

TEST(CPUTimes, TheCPULineOfStat) {
  base::fs::TempDir tmp;
  Tools t{.proc = tmp.path()};
  // The directory holds no stat file yet, so the failed read must leave ok false.
  EXPECT_FALSE(cpuTimes(t).ok);
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("stat"),
                                    "cpu  100 20 30 400 50 6 7 8 900 900\ncpu0 1 1 1 1 1 1 1 1 0 0\nintr 5\n"));
  CPUTimes c = cpuTimes(t);
  EXPECT_TRUE(c.ok);
  // 400 idle and 50 iowait.
  EXPECT_EQ(c.idle, 450u);
  // 100 + 20 + 30 + 400 + 50 + 6 + 7 + 8; the two 900s are guest times.
  EXPECT_EQ(c.total, 621u) << "guest time is already in user time";
}

TEST(CPUUseBetween, KnownOnlyWhenTheCountersMoveForward) {
  const CPUTimes a{.ok = true, .idle = 1000, .total = 2000};
  struct Case {
    CPUTimes before, after;
    bool known;
    double pct;
  };
  // In the first case the total grows by 100 and idle by 75, so 25 percent was busy.
  const std::vector<Case> cases = {
      {a, {.ok = true, .idle = 1075, .total = 2100}, true, 25},
      {a, {.ok = true, .idle = 1100, .total = 2100}, true, 0},
      {a, a, false, 0},                                          // no time passed
      {a, {.ok = true, .idle = 900, .total = 2100}, false, 0},   // idle went back
      {a, {.ok = true, .idle = 1200, .total = 2100}, false, 0},  // idle grew past the total
      {{}, {.ok = true, .idle = 1075, .total = 2100}, false, 0},
  };
  for (const Case& c : cases) {
    CPUUse u = cpuUseBetween(c.before, c.after);
    EXPECT_EQ(u.Known, c.known) << c.after.idle << " " << c.after.total;
    EXPECT_EQ(u.Pct, c.pct);
  }
}

TEST(ReadCPUUse, ThisComputer) {
  CPUUse u = readCPUUse();
  EXPECT_TRUE(u.Known);
  EXPECT_GE(u.Pct, 0);
  EXPECT_LE(u.Pct, 100);
}

}  // namespace
}  // namespace client

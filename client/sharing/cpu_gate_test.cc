/*
 * Checks when a busy or idle processor holds sharing back, using a scripted reading and a clock
 * moved by hand. The fixture's at() sets a reading, moves the clock past the reuse time and asks
 * the gate, so a test reads as percentages over time. The count of reads tells a fresh reading
 * from a reused one.
 */
#include <gtest/gtest.h>

#include "base/fs.h"
#include "client/sharing/contrib.h"

namespace client {
namespace {

// The manager with a scripted processor reading on a fake clock.
class CPUGate : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = OpenStore(tmp.Path("data"), "https://gateway.tembra.net");
    ASSERT_TRUE(s) << s.error().message();
    store = std::move(*s);
    m = NewManager(*store, nullptr, tmp.Path("data"), "garnock");
    m->clock = &clock;
    m->CPUUse = [this] {
      ++reads;
      return reading;
    };
    cfg.Consent = Consent{.Version = 2, .Share = true, .IdleOnly = true, .IdleMinutes = 10, .ShareCPU = true};
  }

  // One gate call with a fresh reading of `pct` percent, after the reuse time.
  std::pair<bool, std::string> at(double pct) {
    reading = CPUUse{.Known = true, .Pct = pct};
    clock.Advance(base::kSecond * 6);
    return m->allowedCPU(cfg);
  }

  base::fs::TempDir tmp;
  std::unique_ptr<Store> store;
  base::FakeClock clock;
  // Declared after the store and the clock it points to, so it is destroyed before them.
  std::unique_ptr<Manager> m;
  CPUUse reading;
  int reads = 0;
  Config cfg;
};

TEST_F(CPUGate, BusyResetsTheIdleStretch) {
  const std::string wait = "处理器空闲满 10 分钟后才共享";
  EXPECT_EQ(at(29.9), std::make_pair(false, wait));
  const base::Time free = m->freeSince;
  EXPECT_FALSE(free.IsZero());
  clock.Advance(base::kMinute * 5);
  // 5 minutes and 6 seconds into the stretch, short of the 10 asked for.
  EXPECT_EQ(at(10), std::make_pair(false, wait));
  EXPECT_EQ(m->freeSince, free) << "the idle time runs on below 30 %";

  EXPECT_EQ(at(30), std::make_pair(false, std::string("处理器正在被你的程序使用（约 30%），空闲后才共享")));
  EXPECT_TRUE(m->freeSince.IsZero());

  EXPECT_EQ(at(5).first, false);
  // With the 6 s that at() adds, the stretch from the 5 % reading is 10 min 6 s.
  clock.Advance(base::kMinute * 10);
  EXPECT_EQ(at(5), std::make_pair(true, std::string()));
}

TEST_F(CPUGate, ReadingsAreReusedForFiveSeconds) {
  (void)at(1);
  clock.Advance(base::kSecond * 4);
  reading.Pct = 90;
  EXPECT_EQ(m->allowedCPU(cfg).first, false);
  EXPECT_EQ(reads, 1);
  EXPECT_FALSE(m->freeSince.IsZero()) << "the reused 1 % reading still counts";
  // The reading is now exactly 5 s old, which is no longer young enough to reuse.
  clock.Advance(base::kSecond);
  EXPECT_EQ(m->cpuUse(), std::make_pair(true, 90.0));
  EXPECT_EQ(reads, 2);
}

TEST_F(CPUGate, NoReadingRefuses) {
  reading = CPUUse{};
  EXPECT_EQ(m->allowedCPU(cfg),
            std::make_pair(false, std::string("这台电脑的处理器占用暂时读不到；在设置里选择“随时共享”后才会共享")));
}

TEST_F(CPUGate, AllowsWithoutReadingWhenNotIdleOnlyOrWhileTheNodeRuns) {
  auto child = base::proc::Start(base::proc::Command{.path = "sleep", .args = {"30"}});
  ASSERT_TRUE(child) << child.error().message();
  // The gate asks just whether a child is set, so a sleeping process will do.
  m->child = std::make_shared<process>(std::move(*child));
  EXPECT_EQ(at(95), std::make_pair(true, std::string()));
  m->child.reset();

  cfg.Consent->IdleOnly = false;
  EXPECT_EQ(at(95), std::make_pair(true, std::string()));
  cfg.Consent.reset();
  EXPECT_EQ(at(95), std::make_pair(true, std::string()));
  EXPECT_EQ(reads, 0);
  EXPECT_TRUE(m->getOwnedRoots().empty());
}

}  // namespace
}  // namespace client

/*
 * Drives the watchdog with a fake clock, so that windows of ten seconds pass without real waiting,
 * and checks the text of the error.
 */
#include "download/watchdog.h"

#include <gtest/gtest.h>

namespace download {
namespace {

TEST(SpeedWatchdog, MeasuresEachWindowOnItsOwn) {
  base::FakeClock clock;
  auto [attempt, cancel] = base::WithCancel(base::Background());
  Watchdog dog(clock, attempt, cancel, 100, base::kSecond * 10);  // 1000 bytes a window
  dog.counter += 1000;
  clock.AwaitSleepers(1);
  clock.Advance(base::kSecond * 10);
  // Once the watchdog sleeps again it has judged the first window, so the flag can be read.
  clock.AwaitSleepers(1);
  EXPECT_FALSE(dog.tripped) << "the first window had its 1000 bytes";
  EXPECT_FALSE(attempt.Done());
  // The total is now 1999, but only the 999 new bytes count, one short of the floor.
  dog.counter += 999;
  clock.Advance(base::kSecond * 10);
  EXPECT_TRUE(attempt.Wait(base::kSecond * 30)) << "the watchdog cancels the attempt";
  EXPECT_TRUE(dog.tripped) << "the second window counts only its own bytes";
  cancel();
}

TEST(SpeedWatchdog, TooSlowNamesTheFloorAndWindow) {
  base::Error e = TooSlow(32768, base::kSecond * 20);
  EXPECT_EQ(e.message(), "too slow: under 32 KB/s for 20s");
  EXPECT_TRUE(e.is(ErrTooSlow));
}

}  // namespace
}  // namespace download

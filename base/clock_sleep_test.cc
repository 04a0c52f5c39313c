/*
 * Runs sleepers on their own threads against a FakeClock moved by hand, so waits of 30 seconds or
 * an hour end without that time passing.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"
#include "base/time.h"

namespace base {
namespace {

TEST(FakeClock, SleepEndsWhenTheClockIsMovedFarEnoughOrTheContextEnds) {
  FakeClock clock(Time::Unix(1000));
  std::atomic<int> woke{0};
  // Starts true, so the EXPECT_FALSE below passes only if Sleep's result was stored.
  std::atomic<bool> ended{true};
  std::thread sleeper([&] {
    ended = clock.Sleep(Background(), kSecond * 30);
    woke = 1;
  });
  // If the clock moved before the sleeper read it, the 30 seconds would count from 1029, the clock
  // would stop at 1030 and join would hang.
  clock.AwaitSleepers(1);
  clock.Advance(kSecond * 29);
  clock.AwaitSleepers(1);  // still waiting: one second short
  EXPECT_EQ(woke.load(), 0);
  clock.Advance(kSecond);
  sleeper.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_FALSE(ended.load());

  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceled([&, ctx = ctx] { ended = clock.Sleep(ctx, kHour); });
  clock.AwaitSleepers(1);
  cancel();
  canceled.join();
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(clock.Sleep(ctx, kHour)) << "an ended context returns at once";
  EXPECT_FALSE(clock.Sleep(Background(), Duration())) << "no wait for nothing";
}

TEST(SystemClock, SleepReturnsWhenTheContextEnds) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(SystemClock().Sleep(ctx, kHour));
  EXPECT_FALSE(SystemClock().Sleep(Background(), kMillisecond));
}

}  // namespace
}  // namespace base

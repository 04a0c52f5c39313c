/*
 * Drives a DrainTracker through draining, cancelling and waiting, and checks how often and when
 * the ready callback runs. Most checks call the tracker on one thread; the Wait test needs a
 * second one, because Wait blocks until work ends or its context does. The helper threads watch
 * Draining to know that Wait has begun.
 */
#include "client/update/drain.h"

#include <gtest/gtest.h>

#include <thread>

namespace client {
namespace {

TEST(Drain, ReadyOnceWhenTheLastWorkEnds) {
  DrainTracker t;
  for (int i = 0; i < 3; i++) ASSERT_TRUE(t.Begin());
  int ready = 0;
  EXPECT_EQ(t.StartDrain([&] { ready++; }), 3);
  EXPECT_FALSE(t.Begin()) << "new work is refused while draining";
  EXPECT_EQ(t.Active(), 3);
  t.End();
  t.End();
  EXPECT_EQ(ready, 0);
  t.End();
  EXPECT_EQ(ready, 1);
  t.End();  // already at 0
  EXPECT_EQ(t.Active(), 0);
  EXPECT_EQ(ready, 1);
  EXPECT_TRUE(t.Draining());

  // A second drain with nothing active is ready at once, with its own callback.
  int second = 0;
  EXPECT_EQ(t.StartDrain([&] { second++; }), 0);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(ready, 1);
}

TEST(Drain, CancelAdmitsWorkAndForgetsTheCallback) {
  DrainTracker t;
  ASSERT_TRUE(t.Begin());
  int ready = 0;
  EXPECT_EQ(t.StartDrain([&] { ready++; }), 1);
  t.CancelDrain();
  EXPECT_FALSE(t.Draining());
  // The unit from before the drain is still counted, so this one makes 2; the two Ends reach 0
  // with no callback left to run.
  ASSERT_TRUE(t.Begin());
  t.End();
  t.End();
  EXPECT_EQ(ready, 0);
}

// The callback sends a line and may call back into the tracker: it runs without the lock.
TEST(Drain, CallbackRunsOutsideTheLock) {
  DrainTracker t;
  ASSERT_TRUE(t.Begin());
  bool sawDraining = false;
  // std::mutex is not recursive: run under the lock, these two calls would lock it again on the
  // same thread.
  t.StartDrain([&] { sawDraining = t.Draining() && t.Active() == 0; });
  t.End();
  EXPECT_TRUE(sawDraining);
}

TEST(Drain, AMissingTrackerCountsNothingAndIsReadyAtOnce) {
  EXPECT_TRUE(Begin(nullptr));
  End(nullptr);
  EXPECT_EQ(Active(nullptr), 0);
  EXPECT_FALSE(Draining(nullptr));
  int ready = 0;
  EXPECT_EQ(StartDrain(nullptr, [&] { ready++; }), 0);
  EXPECT_EQ(ready, 1);
  CancelDrain(nullptr);
  EXPECT_TRUE(Wait(nullptr, base::Background()));
}

TEST(Drain, WaitEndsWithTheWorkOrCancelsWithTheContext) {
  DrainTracker t;
  ASSERT_TRUE(t.Begin());
  std::thread ender([&] {
    while (!t.Draining()) std::this_thread::yield();
    // Comes after the drain is on, so End reports readiness, not StartDrain.
    t.End();
  });
  EXPECT_TRUE(t.Wait(base::Background()));
  ender.join();
  EXPECT_TRUE(t.Draining()) << "the drain stays on for the install";

  t.CancelDrain();
  // This unit is left active, so only the context can end the second Wait.
  ASSERT_TRUE(t.Begin());
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([&, cancel = cancel] {
    while (!t.Draining()) std::this_thread::yield();
    cancel();
  });
  auto r = t.Wait(ctx);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrCanceled));
  EXPECT_FALSE(t.Draining());
  EXPECT_TRUE(t.Begin());
}

}  // namespace
}  // namespace client

/*
 * Exercises contexts through their public calls: how an end travels down a chain, how values are
 * looked up, and how deadlines and callbacks behave. Most checks run on one thread and end
 * contexts by hand. Those on deadlines wait on short timeouts with a ten-second limit, and the one
 * on unregistering uses two extra threads held in step by promises.
 */
#include "base/context.h"

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

// Ends the middle of a chain of three, so that both directions can be checked: the grandchild ends
// with it, while the parent runs until its own cancel.
TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err()->is(ErrCanceled));
  EXPECT_FALSE(parent.Done());
  cancelParent();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(Background().Done());
}

const ContextKey<bool> kFlag;
const ContextKey<std::string> kName;

TEST(Context, ValuesReachDerivedContextsAndOutliveCancellation) {
  auto [parent, cancel] = WithCancel(Background());
  Context marked = WithValue(parent, kFlag, true);
  // The minute's timeout gives child a deadline, so the check on detached below has one to see
  // dropped.
  auto [child, cancelChild] = WithTimeout(WithValue(marked, kName, std::string("a")), kSecond * 60);
  Context shadow = WithValue(child, kName, std::string("b"));
  ASSERT_NE(child.Value(kFlag), nullptr);
  EXPECT_TRUE(*child.Value(kFlag));
  EXPECT_EQ(*child.Value(kName), "a");
  EXPECT_EQ(*shadow.Value(kName), "b") << "the nearest value wins";
  EXPECT_EQ(marked.Value(kName), nullptr) << "a parent never sees its child's values";
  EXPECT_EQ(Background().Value(kFlag), nullptr);

  // Detached while shadow still runs; the later cancel() must then end shadow and leave this one
  // alone, with its values intact.
  Context detached = WithoutCancel(shadow);
  cancel();
  EXPECT_TRUE(shadow.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline());
  EXPECT_EQ(*detached.Value(kName), "b");
  auto [under, cancelUnder] = WithCancel(detached);
  EXPECT_FALSE(under.Done()) << "a context derived from a detached one lives on";
  EXPECT_TRUE(*under.Value(kFlag));
  cancelUnder();
  cancelChild();
}

TEST(Context, DeadlineEndsWaitAndRunsCallbacks) {
  auto [ctx, cancel] = WithTimeout(Background(), kMillisecond * 20);
  std::atomic<int> calls{0};
  // The handle has to be kept, since dropping it unregisters the callback.
  DoneCallback cb = ctx.OnDone([&] { calls++; });
  EXPECT_TRUE(ctx.Wait(kSecond * 10));
  EXPECT_TRUE(ctx.Err()->is(ErrDeadlineExceeded));
  // Expects the callback to have run by the time Wait returns, with no further waiting here.
  EXPECT_EQ(calls.load(), 1);
  // Registered after the end: runs at once.
  DoneCallback late = ctx.OnDone([&] { calls++; });
  EXPECT_EQ(calls.load(), 2);
  cancel();
  EXPECT_TRUE(ctx.Err()->is(ErrDeadlineExceeded)) << "the first reason stays";
}

TEST(Context, ChildInheritsEarlierDeadlineAndDroppedCallbackNeverRuns) {
  auto [parent, cancelParent] = WithTimeout(Background(), kHour);
  auto [child, cancelChild] = WithTimeout(parent, kHour * 2);
  // Two hours are asked for under a parent with one, so the child must report the parent's
  // deadline.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  int calls = 0;
  {
    // cb dies at the end of this block and takes the registration with it, so the cancel below
    // must leave calls at 0.
    DoneCallback cb = child.OnDone([&] { calls++; });
  }
  cancelParent();
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(calls, 0);
  // A timeout of minus one second is already past, so the context must be done on return, without
  // a wait.
  auto [expired, c] = WithTimeout(Background(), -kSecond);
  EXPECT_TRUE(expired.Done());
}

// Its owner may free what a callback touches once unregistering returns, so an unregister
// from another thread waits for the callback in flight; the callback may drop its own.
TEST(Context, UnregisteringWaitsForTheCallbackInFlight) {
  auto [ctx, cancel] = WithCancel(Background());
  std::promise<void> started, release;
  std::atomic<bool> unregistered{false};
  // Starts as true so that the final check also fails if the callback never ran. It can be a plain
  // bool because it is read only after the thread that writes it was joined.
  bool seenUnregistered = true;
  DoneCallback cb = ctx.OnDone([&] {
    started.set_value();
    release.get_future().wait();
    seenUnregistered = unregistered.load();
  });
  std::thread ender([&] { cancel(); });
  // The callback must be running before the dropper starts; otherwise reset() could remove it
  // first and nothing would be in flight.
  started.get_future().wait();
  std::thread dropper([&] {
    cb.reset();
    unregistered = true;
  });
  // Long enough for an unregister that does not wait to have returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Until this the callback is blocked, so a reset() that waits cannot have returned, and the
  // callback reads false.
  release.set_value();
  ender.join();
  dropper.join();
  EXPECT_FALSE(seenUnregistered);

  auto [own, cancelOwn] = WithCancel(Background());
  // The callback needs to reach its own handle, which exists only after OnDone returns; the shared
  // pointer gives it a place to find it.
  auto self = std::make_shared<DoneCallback>();
  *self = own.OnDone([self] { self->reset(); });
  cancelOwn();  // would hang if a callback waited for itself
  EXPECT_TRUE(own.Done());
}

TEST(Context, DeadlinesEndInTheirOwnOrderWhateverOrderTheyAreSet) {
  // The timer sleeps until its earliest deadline: one set later but due sooner must wake it.
  auto [late, cancelLate] = WithTimeout(Background(), kHour);
  auto [soon, cancelSoon] = WithTimeout(Background(), kMillisecond * 20);
  auto [next, cancelNext] = WithTimeout(Background(), kMillisecond * 40);
  EXPECT_TRUE(soon.Wait(kSecond * 10));
  EXPECT_TRUE(next.Wait(kSecond * 10));
  EXPECT_TRUE(next.Err()->is(ErrDeadlineExceeded));
  // The hour-long deadline was set first and must not have been ended by the two short ones.
  EXPECT_FALSE(late.Done());
  cancelLate();
  cancelSoon();
  cancelNext();
}

}  // namespace
}  // namespace base

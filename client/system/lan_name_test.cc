/*
 * Tests the LAN name check with lookups supplied by the tests, and the system resolver on
 * localhost. HeldLookup blocks lookups until released and counts calls and finished checks, so a
 * test can call Usable at a known point of a check. Tests that start a background check wait first
 * for its report and then for its thread to drop the LanName.
 */
#include "client/system/lan_name.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "client/settings/brand.h"

namespace client {
namespace {

using Addresses = std::vector<std::string>;

TEST(LanName, OnlyLoopbackAnswersMakeItUsable) {
  struct Case {
    std::string name;
    base::Result<Addresses> answer;
    bool usable;
  };
  // One address that is not loopback spoils the list even beside a good one; an empty list and a
  // failed lookup count as not usable too.
  for (const Case& c : std::vector<Case>{
           {"both loopbacks", Addresses{"127.0.0.1", "::1"}, true},
           {"the whole 127 block", Addresses{"127.8.9.10"}, true},
           {"one on the local network", Addresses{"127.0.0.1", "192.168.1.5"}, false},
           {"no addresses", Addresses{}, false},
           {"not an address", Addresses{"127.0.0.1", "localhost"}, false},
           {"IPv6 beside loopback", Addresses{"::1", "fe80::1"}, false},
           {"no such name", base::Error("lookup: no such host"), false},
       }) {
    LanName lan;
    std::string asked;
    lan.Lookup = [&](const base::Context&, const std::string& host) {
      asked = host;
      return c.answer;
    };
    EXPECT_EQ(lan.Check(base::Background()), c.usable) << c.name;
    EXPECT_EQ(asked, LANHostName()) << c.name;
  }
}

// A resolver that holds every lookup until released, counting them.
struct HeldLookup {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool released = false;

  // The returned function keeps its own reference to the state, so the mutex and counters outlast
  // a lookup still running on a background thread.
  LanName::LookupFunc func(std::shared_ptr<HeldLookup> self, Addresses answer) {
    return [self, answer](const base::Context&, const std::string&) -> base::Result<Addresses> {
      std::unique_lock lock(self->mu);
      // Counted before the wait, so awaitCalls returns while the lookup is still held.
      ++self->calls;
      self->cv.notify_all();
      self->cv.wait(lock, [&] { return self->released; });
      return answer;
    };
  }
  void awaitCalls(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return calls >= n; });
  }
  int count() {
    std::lock_guard lock(mu);
    return calls;
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  // Counts the checks that ended, so a test outlives its background checks.
  int checked = 0;
  std::function<void(bool)> onChecked(std::shared_ptr<HeldLookup> self) {
    return [self](bool) {
      std::lock_guard lock(self->mu);
      ++self->checked;
      self->cv.notify_all();
    };
  }
  void awaitChecked(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return checked >= n; });
  }
};

// A background check holds the name until its thread is done with it, after its report;
// a test that ended sooner would leave that thread running into the program's exit.
void awaitBackgroundEnd(std::shared_ptr<LanName>& lan) {
  // The weak pointer expires once the background thread has dropped its reference. The caller must
  // keep no other shared_ptr to this object, or the loop below would not end.
  std::weak_ptr<LanName> left = lan;
  lan.reset();
  while (!left.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(LanName, UsableAnswersAtOnceAndChecksOneAtATime) {
  auto held = std::make_shared<HeldLookup>();
  auto lan = std::make_shared<LanName>();
  lan->Lookup = held->func(held, {"127.0.0.1"});
  lan->Checked = held->onChecked(held);
  EXPECT_FALSE(lan->Usable()) << "nothing is known before the first check";
  held->awaitCalls(1);
  EXPECT_FALSE(lan->Usable());
  EXPECT_EQ(held->count(), 1) << "a check is running";
  held->release();
  // Check reports after it has recorded the result, so the next Usable is sure to see it; release
  // alone would not wait for that.
  held->awaitChecked(1);
  EXPECT_TRUE(lan->Usable());
  EXPECT_EQ(held->count(), 1) << "a fresh answer starts no check";
  awaitBackgroundEnd(lan);
}

TEST(LanName, AKnownAnswerHoldsForAnHour) {
  base::FakeClock clock;
  auto held = std::make_shared<HeldLookup>();
  // Released up front, so the synchronous Check below returns instead of waiting for good.
  held->release();
  auto lan = std::make_shared<LanName>();
  lan->clock = &clock;
  lan->Lookup = held->func(held, {"127.0.0.1", "::1"});
  lan->Checked = held->onChecked(held);
  ASSERT_TRUE(lan->Check(base::Background()));
  clock.Advance(base::kHour);
  EXPECT_TRUE(lan->Usable());
  EXPECT_EQ(held->count(), 1) << "exactly an hour old is still fresh";
  // Usable asks for an age greater than one hour, so this one nanosecond is what makes the answer
  // stale.
  clock.Advance(base::kNanosecond);
  EXPECT_TRUE(lan->Usable()) << "the stale answer is given while the new check runs";
  // Two, because the direct Check above has already reported once.
  held->awaitChecked(2);
  EXPECT_EQ(held->count(), 2);
  awaitBackgroundEnd(lan);
}

// A client whose gateway is on this computer asks no resolver: while Quiet says so no
// check starts and the name is not handed out, even one known to be good; once it says
// otherwise the checks resume.
TEST(LanName, WhileQuietTheNameIsNeitherLookedUpNorUsable) {
  auto held = std::make_shared<HeldLookup>();
  held->release();
  std::atomic<bool> quiet = true;
  auto lan = std::make_shared<LanName>();
  lan->Lookup = held->func(held, {"127.0.0.1"});
  lan->Checked = held->onChecked(held);
  lan->Quiet = [&quiet] { return quiet.load(); };
  EXPECT_FALSE(lan->Usable());
  EXPECT_FALSE(lan->Usable());
  EXPECT_EQ(held->count(), 0) << "no lookup while quiet";
  quiet = false;
  // Usable copies the recorded answer before it starts the check, so this is false however fast
  // the lookup ends.
  EXPECT_FALSE(lan->Usable()) << "the first check starts now";
  held->awaitChecked(1);
  EXPECT_TRUE(lan->Usable());
  quiet = true;
  EXPECT_FALSE(lan->Usable()) << "a good answer is not handed out while quiet";
  EXPECT_EQ(held->count(), 1);
  awaitBackgroundEnd(lan);
}

TEST(LanName, SystemResolverAndItsLimit) {
  auto local = systemLookup(base::Background(), "localhost");
  ASSERT_TRUE(local) << local.error().message();
  EXPECT_TRUE(allLoopback(*local));
  // The context has ended before the call, so systemLookup returns its error without starting a
  // thread, although the same name resolved just above.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  EXPECT_FALSE(systemLookup(ctx, "localhost"));
}

}  // namespace
}  // namespace client

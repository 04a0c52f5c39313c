/*
 * Drives the engine pool of LocalRunner through real child processes and checks which are reused,
 * replaced, evicted or stopped. Each test builds its own rig, obtains processes through ensure()
 * and gives them back with release(), as the pool counts users by these pairs. Results are read
 * from two sides: Loaded() shows what the pool still lists, and exited() or done shows whether the
 * process itself has ended. Where age matters a fake clock is advanced by hand, while waits for a
 * process to end run in real time.
 */
#include <gtest/gtest.h>

#include "client/test_support/engine_test_rig.h"

namespace client {
namespace {

using testing::engineRig;

constexpr base::Duration kEnd = base::kSecond * 10;  // a stopped process has ended well within this

// The order is that of procs_, to which new processes are appended, so the tests can compare whole
// lists.
std::vector<std::string> loadedModels(LocalRunner& r) {
  std::vector<std::string> out;
  for (const auto& p : r.Loaded()) out.push_back(p.Model + (p.Embed ? "/embed" : ""));
  return out;
}

// A failure is recorded here and null returned, so callers assert on the pointer before they use
// it.
std::shared_ptr<localProc> ensure(LocalRunner& r, const LocalModel& m, localReq req = {}, bool embed = false) {
  auto p = r.ensure(base::Background(), req, embed, m);
  EXPECT_TRUE(p) << p.error().message();
  return p ? *p : nullptr;
}

TEST(EnginePool, AThirdModelStopsTheLeastRecentlyUsedIdleEngine) {
  engineRig rig;
  base::FakeClock clock;
  rig.runner.Clock = &clock;
  const LocalModel a = rig.model("a", 0), b = rig.model("b", 0), c = rig.model("c", 0);
  auto pa = ensure(rig.runner, a);
  ASSERT_TRUE(pa);
  rig.runner.release(pa);
  clock.Advance(base::kSecond);
  auto pb = ensure(rig.runner, b);
  ASSERT_TRUE(pb);
  rig.runner.release(pb);
  clock.Advance(base::kSecond);
  auto again = ensure(rig.runner, a);
  EXPECT_EQ(again, pa) << "a running engine of the model is reused";
  rig.runner.release(again);
  clock.Advance(base::kSecond);

  // By now a was last used at 2 s and b at 1 s, though a was started first: the choice goes by
  // last use, not by age. Both are idle, so no wait comes before the stop.
  auto pc = ensure(rig.runner, c);
  ASSERT_TRUE(pc);
  EXPECT_TRUE(exited(*pb)) << "b was used longest ago and is stopped before c starts";
  EXPECT_FALSE(exited(*pa));
  EXPECT_EQ(loadedModels(rig.runner), (std::vector<std::string>{"a", "c"}));
  rig.runner.release(pc);
}

TEST(EnginePool, ABusyEngineIsWaitedForUntilTheCallerGivesUp) {
  engineRig rig;
  rig.runner.MaxLoaded = 1;
  auto busy = ensure(rig.runner, rig.model("busy", 0));
  ASSERT_TRUE(busy);
  // The busy engine is not released, so its count stays at 1 and only this timeout ends the wait,
  // long before the pool's own limit of 300 s. The eviction still goes through, and the launch
  // after it fails on the ended context.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kMillisecond * 700);
  auto next = rig.runner.ensure(ctx, {}, false, rig.model("next", 0));
  cancel();
  ASSERT_FALSE(next);
  EXPECT_TRUE(next.error().is(base::ErrDeadlineExceeded)) << next.error().message();
  EXPECT_TRUE(exited(*busy)) << "the evicted engine is stopped under its request";
  EXPECT_TRUE(rig.runner.Loaded().empty());
  rig.runner.release(busy);  // no longer listed: only its counters change
}

TEST(EnginePool, ContextSizeAndModeDecideReuse) {
  engineRig rig;
  // Above the number of engines used here, so each stop comes from the context size or an explicit
  // call and not from a full pool.
  rig.runner.MaxLoaded = 4;
  const LocalModel wide = rig.model("wide", 32768), narrow = rig.model("narrow", 8192);

  auto small = ensure(rig.runner, wide, {.NumCtx = 8192});
  ASSERT_TRUE(small);
  EXPECT_EQ(small->ctx, 8192);
  rig.runner.release(small);
  auto any = ensure(rig.runner, wide);
  EXPECT_EQ(any, small) << "no wish: any running engine of the model";
  rig.runner.release(any);
  // 8192 is below both the 32768 asked for and the model's 32768, so neither reuse condition holds
  // and the small engine is replaced.
  auto large = ensure(rig.runner, wide, {.NumCtx = 32768});
  ASSERT_TRUE(large);
  EXPECT_NE(large, small) << "the model allows more: a larger engine replaces the small one";
  EXPECT_EQ(large->ctx, 32768);
  EXPECT_TRUE(exited(*small));
  rig.runner.release(large);

  auto n = ensure(rig.runner, narrow, {.NumCtx = 8192});
  rig.runner.release(n);
  auto n2 = ensure(rig.runner, narrow, {.NumCtx = 32768});
  EXPECT_EQ(n2, n) << "trained for 8192 only: the loaded engine is as large as it gets";
  rig.runner.release(n2);

  auto embed = ensure(rig.runner, narrow, {}, true);
  ASSERT_TRUE(embed);
  EXPECT_NE(embed, n) << "chat and embedding run as two processes";
  rig.runner.release(embed);
  EXPECT_EQ(loadedModels(rig.runner), (std::vector<std::string>{"wide", "narrow", "narrow/embed"}));

  rig.runner.unload("narrow");
  EXPECT_TRUE(exited(*n));
  EXPECT_TRUE(exited(*embed));
  EXPECT_EQ(loadedModels(rig.runner), (std::vector<std::string>{"wide"}));
  rig.runner.Stop();
  EXPECT_TRUE(exited(*large));
  EXPECT_TRUE(rig.runner.Loaded().empty());
}

TEST(EnginePool, KeepAliveZeroStopsAfterTheLastRelease) {
  engineRig rig;
  // A keep-alive that is present and zero differs from one left out: the first asks for a stop
  // after use, the second leaves the runner's idle time in force.
  auto p = ensure(rig.runner, rig.model("brief", 0), {.KeepAlive = base::Duration()});
  ASSERT_TRUE(p);
  auto second = ensure(rig.runner, rig.model("brief", 0));
  EXPECT_EQ(second, p) << "a request without a wish keeps the earlier keep-alive";
  // Two users are counted, so this release brings the count from 2 to 1 and the zero keep-alive
  // does not act yet.
  rig.runner.release(second);
  EXPECT_FALSE(exited(*p));
  EXPECT_EQ(loadedModels(rig.runner), (std::vector<std::string>{"brief"}));
  rig.runner.release(p);
  EXPECT_TRUE(rig.runner.Loaded().empty()) << "taken off the list at once";
  EXPECT_TRUE(p->done.Wait(kEnd)) << "and stopped in the background";
}

TEST(EnginePool, TheReaperStopsIdleEnginesByTheirKeepTime) {
  engineRig rig;
  base::FakeClock clock;
  rig.runner.Clock = &clock;
  // Set before the first ensure(), because that starts the reaper, which works out its tick once
  // at its start.
  rig.runner.Idle = base::kMillisecond * 100;  // ticks every 10 ms
  rig.runner.MaxLoaded = 3;
  auto idle = ensure(rig.runner, rig.model("idle", 0));
  auto forever = ensure(rig.runner, rig.model("forever", 0), {.KeepAlive = -base::kSecond});
  auto tenMinutes = ensure(rig.runner, rig.model("ten", 0), {.KeepAlive = base::kMinute * 10});
  ASSERT_TRUE(idle && forever && tenMinutes);
  // The fake clock stands still over the releases, so the three engines share one time of last use
  // and the expiries below can be compared exactly.
  const base::Time start = clock.Now();
  for (const auto& p : {idle, forever, tenMinutes}) rig.runner.release(p);

  auto loaded = rig.runner.Loaded();
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(loaded[0].Expires, start + base::kMillisecond * 100);
  EXPECT_TRUE(loaded[1].Expires.IsZero()) << "never stopped for idleness";
  EXPECT_EQ(loaded[2].Expires, start + base::kMinute * 10);

  clock.Advance(base::kSecond);
  // The reaper unlists an engine before it stops it, so once done is set the list can be compared
  // without another wait.
  ASSERT_TRUE(idle->done.Wait(kEnd)) << "idle past the runner's idle time";
  EXPECT_EQ(loadedModels(rig.runner), (std::vector<std::string>{"forever", "ten"}))
      << "the same tick kept the others";
  // The clock is now 10 minutes and 1 second past the releases. That second matters, since an
  // engine goes only when its idle time exceeds the keep time, not when it equals it.
  clock.Advance(base::kMinute * 10);
  ASSERT_TRUE(tenMinutes->done.Wait(kEnd));
  EXPECT_FALSE(exited(*forever));
  EXPECT_EQ(loadedModels(rig.runner), (std::vector<std::string>{"forever"}));
}

}  // namespace
}  // namespace client

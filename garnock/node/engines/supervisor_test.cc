/*
 * Drives the supervisor with a fake clock and fake processes, so minutes of waiting take no real
 * time. The fixture's start function either fails a set number of times or hands out a process
 * whose exit the test controls. Tests then call Step with a chosen health result and read the
 * outcome from its return value, the restart list, the kill count and the captured log.
 */
#include "garnock/node/engines/supervisor.h"

#include <gtest/gtest.h>

#include "base/log_capture.h"

namespace garnock {
namespace {

// The supervisor frees a process it killed, so the kill count lives with the test.
struct fakeProc : engineProc, engineOutput {
  explicit fakeProc(int& kills) : kills(kills) {}
  bool exited = false;
  int& kills;
  bool Exited() const override { return exited; }
  void Kill() override {
    ++kills;
    exited = true;
  }
  std::string Output() const override { return "last words"; }
};

// `sup` is declared last because its start function and constructor use the members above it. The
// pointers in `started` don't own anything: once the supervisor drops a process its entry dangles,
// so only the newest may be used, and only while it runs.
struct fixture {
  base::FakeClock clock{base::Time::Unix(1'000'000)};
  base::log::CapturedLog log;
  std::vector<fakeProc*> started;
  int kills = 0;
  int failStarts = 0;
  supervisor sup{[this]() -> base::Result<std::unique_ptr<engineProc>> {
                   if (failStarts > 0) {
                     --failStarts;
                     return base::Error("exec: no such file");
                   }
                   auto p = std::make_unique<fakeProc>(kills);
                   started.push_back(p.get());
                   return std::unique_ptr<engineProc>(std::move(p));
                 },
                 clock, log.logger};

  // Lets the running engine exit at `at` seconds and steps until it runs again; returns the
  // pause before the restart, or -1 when the supervisor gave up.
  int64_t exitAt(int64_t at) {
    clock.Set(base::Time::Unix(1'000'000 + at));
    started.back()->exited = true;
    // This step notices the exit and sets the pause; the loop after it then advances a second at a
    // time until a step starts the engine, so the pause is counted in whole seconds.
    if (sup.Step(false) == 2) return -1;
    base::Time down = clock.Now();
    while (sup.Step(false) == 1) clock.Advance(base::kSecond);
    return (clock.Now() - down).nanoseconds() / base::kSecond.nanoseconds();
  }
};

// The exit at 250 s is the fourth, and the one at 0 s is still inside the 300 s window, so four
// entries exceed the three allowed.
TEST(Supervisor, CrashLoopGivesUpAtTheFourthExitWithinTheWindow) {
  fixture f;
  ASSERT_EQ(f.sup.Step(false), 0);
  EXPECT_EQ(f.exitAt(0), 1);
  EXPECT_EQ(f.exitAt(100), 2);
  EXPECT_EQ(f.exitAt(200), 4);
  EXPECT_EQ(f.exitAt(250), -1);
  EXPECT_EQ(f.sup.Step(true), 2);
  EXPECT_EQ(f.sup.LastOutput, "last words");
  EXPECT_EQ(f.log.count("engine crash-looping; giving up"), 1);
  EXPECT_EQ(f.log.count("restarts=4"), 1);
}

// From 400 s on, each exit finds the one 400 s earlier expired, so the list stays at two entries
// and the pause at 2 s.
TEST(Supervisor, ExitsSpreadOverTimeNeverGiveUp) {
  fixture f;
  ASSERT_EQ(f.sup.Step(false), 0);
  for (int64_t at : {0, 200, 400, 600, 800}) {
    int64_t pause = f.exitAt(at);
    EXPECT_TRUE(pause == 1 || pause == 2) << at << ": " << pause;
  }
  EXPECT_FALSE(f.sup.gaveUp());
}

TEST(Supervisor, HealthCountsOnlyAfterTheEngineAnsweredOnce) {
  fixture f;
  ASSERT_EQ(f.sup.Step(false), 0);
  // Loading for ten minutes without an answer is never counted.
  for (int i = 0; i < 300; ++i) {
    f.clock.Advance(base::kSecond * 2);
    ASSERT_EQ(f.sup.Step(false), 0);
  }
  EXPECT_EQ(f.kills, 0);
  // Two failures and an answer reset the count; three in a row kill it.
  EXPECT_EQ(f.sup.Step(true), 0);
  EXPECT_EQ(f.sup.Step(false), 0);
  EXPECT_EQ(f.sup.Step(false), 0);
  EXPECT_EQ(f.sup.Step(true), 0);
  EXPECT_EQ(f.sup.Step(false), 0);
  EXPECT_EQ(f.sup.Step(false), 0);
  EXPECT_EQ(f.kills, 0);
  // The third failure in a row kills the engine and returns 1, as the restart has to wait out its
  // pause.
  EXPECT_EQ(f.sup.Step(false), 1);
  EXPECT_EQ(f.kills, 1);
  EXPECT_EQ(f.log.count("engine unresponsive; killing it"), 1);
  EXPECT_EQ(f.sup.proc(), nullptr);
}

TEST(Supervisor, FailedStartsRetryAfter1_2_4SecondsThenGiveUpSilently) {
  fixture f;
  f.failStarts = 4;
  std::vector<int64_t> pauses;
  base::Time last = f.clock.Now();
  int r = f.sup.Step(false);
  while (r == 1) {
    f.clock.Advance(base::kMillisecond * 250);
    base::Time before = f.clock.Now();
    // A longer restart list marks a step that really tried to start; the quarter-second steps
    // between tries leave it unchanged.
    size_t n = f.sup.restarts().size();
    r = f.sup.Step(false);
    if (f.sup.restarts().size() != n) {
      pauses.push_back((before - last).milliseconds());
      last = before;
    }
  }
  EXPECT_EQ(r, 2);
  // The first of the four failures happens before the loop, which leaves three gaps to measure.
  EXPECT_EQ(pauses, (std::vector<int64_t>{1000, 2000, 4000}));
  EXPECT_EQ(f.log.count("engine start failed"), 4);
  EXPECT_EQ(f.log.count("giving up"), 0);
  EXPECT_EQ(f.sup.Step(true), 2);
}

}  // namespace
}  // namespace garnock

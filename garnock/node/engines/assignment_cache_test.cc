/*
 * Drives the cache against real files in temporary folders, with times passed in rather than
 * waited for. The tests follow when confirmed writes, skips or removes the file, which records
 * load turns down and with what message, and what is left after a write fails.
 */
#include "garnock/node/engines/assignment_cache.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/json.h"

namespace garnock {
namespace {

Assignment model(std::string name) {
  return {.Model = std::move(name), .File = "m.gguf", .Engine = "cpu", .Ctx = 4096};
}

TEST(AssignmentCache, WritesOnChangeAndEvery600Seconds) {
  base::fs::TempDir dir;
  assignmentCache cache{.path = dir.Path("node.assignment.json")};
  base::FakeClock clock;
  const base::Time start = clock.Now();
  int writes = 0;
  std::string seen;
  // Passes are 2 seconds apart: the first writes, those up to 598 seconds are skipped, and pass
  // 300 writes again at exactly 600. The next refresh would be due at 1200, so two writes are seen
  // by 620.
  for (int i = 0; i <= 310; ++i) {  // 620 seconds at the loop's pace
    ASSERT_TRUE(cache.confirmed(model("a"), clock.Now()));
    auto now = base::fs::ReadFile(cache.path);
    ASSERT_TRUE(now);
    if (*now != seen) ++writes, seen = *now;
    clock.Advance(base::kSecond * 2);
  }
  EXPECT_EQ(writes, 2);
  cachedAssignment rec;
  ASSERT_TRUE(base::json::Decode(seen, rec));
  EXPECT_EQ(rec.At, start + base::kSecond * 600);
  EXPECT_EQ(rec.assignment, model("a"));
  struct stat st{};
  ASSERT_EQ(::stat(cache.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A different assignment is written at once.
  ASSERT_TRUE(cache.confirmed(model("b"), clock.Now()));
  EXPECT_EQ(cache.load(clock.Now())->Model, "b");

  // The controller's 204 removes the file; a second one finds nothing to remove.
  ASSERT_TRUE(cache.confirmed(std::nullopt, clock.Now()));
  EXPECT_FALSE(base::fs::Exists(cache.path));
  ASSERT_TRUE(cache.confirmed(std::nullopt, clock.Now()));
  auto gone = cache.load(clock.Now());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(base::fs::ErrNotExist));
  // The same assignment after a removal is written again.
  ASSERT_TRUE(cache.confirmed(model("b"), clock.Now()));
  // The text of b was the last one written and no time has passed, so only the clearing done on
  // removal lets this write happen.
  EXPECT_TRUE(base::fs::Exists(cache.path));
}

TEST(AssignmentCache, LoadRefusesOldOrEmptyRecords) {
  base::fs::TempDir dir;
  assignmentCache cache{.path = dir.Path("a.json")};
  const base::Time at = base::Time::Unix(1'700'000'000);
  ASSERT_TRUE(cache.confirmed(model("a"), at));
  // Exactly 14 days, 336 hours, is still accepted, as only a greater age is refused.
  auto fresh = cache.load(at + base::kHour * 24 * 14);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(*fresh, model("a"));
  // 15 days and 20 minutes is 360 hours 20 minutes, which the message rounds to 360 hours.
  auto old = cache.load(at + base::kHour * 24 * 15 + base::kMinute * 20);
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(), "saved assignment is 360h0m0s old");
  EXPECT_EQ(cache.load(at + base::kHour * 400).error().message(), "saved assignment is 400h0m0s old");

  ASSERT_TRUE(base::fs::WriteAtomic(cache.path, R"({"at":"2026-12-01T00:00:00Z","assignment":null})"));
  EXPECT_EQ(cache.load(at).error().message(), "no assignment saved");
  EXPECT_EQ(assignmentCache{}.load(at).error().message(), "no assignment cache");
  EXPECT_TRUE(assignmentCache{}.confirmed(model("a"), at));
}

// No write can land (an unwritable folder, or for root a file size limit): the old file
// stays and the error comes back, and the next confirmation tries again.
TEST(AssignmentCache, AFailedWriteKeepsTheOldFile) {
  base::fs::TempDir dir;
  const std::string sub = dir.Path("state");
  ASSERT_TRUE(base::fs::MkdirAll(sub));
  assignmentCache cache{.path = base::fs::Join(sub, "a.json")};
  const base::Time at = base::Time::Unix(1'700'000'000);
  ASSERT_TRUE(cache.confirmed(model("a"), at));
  const std::string before = *base::fs::ReadFile(cache.path);

  ASSERT_EQ(::chmod(sub.c_str(), 0500), 0);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // The default action of SIGXFSZ ends the process; with the signal ignored, a write over the
  // limit fails with an error instead.
  auto prev = ::signal(SIGXFSZ, SIG_IGN);
  if (::geteuid() == 0) {
    rlimit tiny = old;
    // Only the soft limit drops, so the old value can be put back afterwards.
    tiny.rlim_cur = 8;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
  }
  auto failed = cache.confirmed(model("b"), at + base::kSecond);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, prev);
  ::chmod(sub.c_str(), 0700);
  EXPECT_FALSE(failed);
  EXPECT_EQ(*base::fs::ReadFile(cache.path), before);
  // The failed write left the remembered text at a, so b still differs and is written though only
  // 2 seconds have passed.
  ASSERT_TRUE(cache.confirmed(model("b"), at + base::kSecond * 2));
  EXPECT_EQ(cache.load(at)->Model, "b");
}

}  // namespace
}  // namespace garnock

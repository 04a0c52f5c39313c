/*
 * Checks which models give way when a download needs room under a 100 GiB budget, and how usage
 * markers come into being and age. The helpers build a model folder from sparse files and
 * backdated markers, measured against the fixture's fake clock, and the tests then call the
 * eviction steps directly. No download runs: a busy model is only an entry in the fetcher's job
 * table.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log_capture.h"
#include "garnock/node/models/fetcher_testing.h"

namespace garnock {
namespace {

constexpr int64_t GiB = int64_t(1) << 30;

class EvictTest : public FetcherTest {
 protected:
  EvictTest() : FetcherTest(100 * GiB) {}

  // A sparse file of `size` bytes.
  void model(const std::string& name, int64_t size) {
    const std::string path = base::fs::Join(f.dir, name);
    ASSERT_TRUE(base::fs::MkdirAll(path.substr(0, path.rfind('/')), 0755));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Only the length is set, so hundreds of GiB take next to no disk space. sizeOf adds up
    // lengths, which makes such files count in full.
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  }
  // A usage marker last touched `ago` before the clock.
  void markedAgo(const std::string& name, base::Duration ago) {
    const std::string folder = base::fs::Join(f.dir, ".tembra-used");
    ASSERT_TRUE(base::fs::MkdirAll(folder, 0755));
    const std::string path = base::fs::Join(folder, name);
    ASSERT_TRUE(base::fs::WriteAtomic(path, "", 0644));
    // Must come from the fixture's clock, since makeRoom takes its 30-minute cutoff from it.
    const base::Time t = clock.Now() - ago;
    struct timespec ts[2] = {{t.UnixSeconds(), 0}, {t.UnixSeconds(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  }
  bool present(const std::string& name) { return base::fs::Exists(base::fs::Join(f.dir, name)); }

  // 90 GiB in use: two idle models (20 GiB the older, 30 GiB), one copied in by hand, one
  // marked 29 minutes ago, and a download whose marker is the oldest of all.
  void fill() {
    model("old.gguf", 20 * GiB);
    markedAgo("old.gguf", base::kHour * 3);
    model("idle.gguf", 30 * GiB);
    markedAgo("idle.gguf", base::kHour);
    model("hand.gguf", 10 * GiB);
    model("recent.gguf", 5 * GiB);
    markedAgo("recent.gguf", base::kMinute * 29);
    model("busy.gguf.part", 25 * GiB);
    markedAgo("busy.gguf", base::kHour * 9);
    std::lock_guard lock(f.mu);
    // The key is the final path, without ".part", as Ensure stores it. A new fetchState is not
    // done, so the model counts as running.
    f.jobs[base::fs::Join(f.dir, "busy.gguf")] = std::make_shared<fetchState>();
  }
};

TEST_F(EvictTest, OnlyTheOldestIdleModelMakesRoom) {
  fill();
  ASSERT_EQ(f.usedBytes(), 90 * GiB);
  base::log::CapturedDefaultLog log;
  // 90 + 25 is 15 GiB over the budget. Removing old.gguf leaves 70 + 25 = 95, which fits, so
  // idle.gguf is not touched.
  auto r = f.makeRoom("new", base::fs::Join(f.dir, "new.gguf"), 25 * GiB);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(present("old.gguf"));
  EXPECT_FALSE(present(".tembra-used/old.gguf"));
  for (const char* stays : {"idle.gguf", "hand.gguf", "recent.gguf", "busy.gguf.part"}) {
    EXPECT_TRUE(present(stays)) << stays;
  }
  EXPECT_EQ(log.count("removed an idle model to make room"), 1);
  EXPECT_TRUE(log.has("removed=old.gguf gib=20.0 for=new")) << log.lines.back();
}

TEST_F(EvictTest, ANeedBeyondWhatIdleModelsFreeRemovesNothing) {
  fill();
  // Idle models could free 20 + 30 = 50 GiB, but 90 + 70 - 50 = 110 is still over 100, so the call
  // fails before its first removal.
  auto r = f.makeRoom("m", base::fs::Join(f.dir, "m.gguf"), 70 * GiB);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "model m (70.0 GiB) does not fit in this node's 100.0 GiB model budget, even after removing the models "
            "not used in the last 30m0s");
  EXPECT_TRUE(present("old.gguf"));
  EXPECT_TRUE(present("idle.gguf"));
}

TEST_F(EvictTest, AStalePartialGoesWithItsMarkerAndLinksAreNotFollowed) {
  model("stale.gguf.part", 60 * GiB);
  markedAgo("stale.gguf", base::kHour);
  // A model folder that is a link to data elsewhere: the link goes, its target stays.
  base::fs::TempDir outside;
  ASSERT_TRUE(base::fs::WriteAtomic(outside.Path("keep"), "precious", 0644));
  ASSERT_EQ(::symlink(outside.path().c_str(), base::fs::Join(f.dir, "linked").c_str()), 0);
  markedAgo("linked", base::kHour * 2);
  model("stale-too.gguf", 30 * GiB);
  markedAgo("stale-too.gguf", base::kMinute * 31);
  // 90 GiB are in use, as the link counts 0, so 20 more are 10 too many. The link is oldest and
  // goes first but frees nothing; the 60 GiB partial goes next, and 30 + 20 fits before
  // stale-too.gguf has its turn.
  auto r = f.makeRoom("m", base::fs::Join(f.dir, "m.gguf"), 20 * GiB);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(present("stale.gguf.part"));
  EXPECT_FALSE(present("linked"));
  EXPECT_EQ(read(outside.Path("keep")), "precious");
  EXPECT_TRUE(present("stale-too.gguf"));
}

TEST_F(EvictTest, NoBudgetOrNoNeedMeasuresNothing) {
  // A second fetcher on the same folder, since the budget is fixed at construction.
  modelFetcher uncapped(f.dir, 0);
  model("old.gguf", 200 * GiB);
  markedAgo("old.gguf", base::kHour * 3);
  EXPECT_TRUE(uncapped.makeRoom("m", base::fs::Join(f.dir, "m.gguf"), 100 * GiB));
  // This fetcher has a budget and the folder is already 100 GiB over it, yet a need of 0 returns
  // before anything is measured.
  EXPECT_TRUE(f.makeRoom("m", base::fs::Join(f.dir, "m.gguf"), 0));
  EXPECT_TRUE(present("old.gguf"));
}

TEST_F(EvictTest, TopNames) {
  const std::string d = f.dir;
  // ".part" alone is left empty once its suffix is cut, and `d` itself has no entry below it, so
  // both give "".
  struct Case {
    std::string path, want;
  } cases[] = {
      {d + "/m.gguf", "m.gguf"},       {d + "/m.gguf.part", "m.gguf"}, {d + "/folder/a/b.bin", "folder"},
      {d + "/.part", ""},         {d + "/.tembra-used/x", ""},    {d, ""},
      {d + "/../elsewhere/m", ""},     {"relative/m", ""},             {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(f.topName(c.path), c.want) << c.path;
}

TEST_F(EvictTest, MarksAreForcedIntoBeingAndRefreshedAtMostOnceAMinute) {
  const std::string file = base::fs::Join(f.dir, "m.gguf");
  const std::string marker = base::fs::Join(f.dir, ".tembra-used/m.gguf");
  // Gives -1 while the marker does not exist.
  auto mtime = [&] {
    struct stat st {};
    return ::stat(marker.c_str(), &st) == 0 ? int64_t(st.st_mtim.tv_sec) : -1;
  };
  f.mark(file, false);
  EXPECT_EQ(mtime(), -1) << "only a forced mark creates the marker";
  f.mark(file, true);
  const int64_t first = mtime();
  EXPECT_EQ(first, clock.Now().UnixSeconds());
  clock.Advance(base::kSecond * 59);
  // 59 seconds after the forced mark, still inside the 60-second limit.
  f.mark(file, false);
  EXPECT_EQ(mtime(), first);
  clock.Advance(base::kSecond * 2);
  Assignment a = assignment("", {}, "m.gguf");
  // 61 seconds after the forced mark. The skipped call at 59 did not restart the interval, so this
  // one writes.
  f.touchAssignment(a);
  EXPECT_EQ(mtime(), clock.Now().UnixSeconds());
}

}  // namespace
}  // namespace garnock

#include "base/fs.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace base::fs {
namespace {

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class Umask {
 public:
  explicit Umask(mode_t m) : old_(umask(m)) {}
  ~Umask() { umask(old_); }

 private:
  mode_t old_;
};

TEST(WriteAtomic, ReplacesWithTheMaskedModeAndLeavesNothingElse) {
  TempDir tmp;
  const std::string path = tmp.Path("state.json");
  {
    Umask open(0);  // a permissive umask must not widen a secret
    ASSERT_TRUE(WriteAtomic(path, "first"));
    EXPECT_EQ(modeOf(path), 0600u);
    ASSERT_TRUE(WriteAtomic(path, "first", 0644));
    EXPECT_EQ(modeOf(path), 0644u);
  }
  {
    Umask strict(0077);  // and a strict one narrows what the caller asked for, as for any file
    ASSERT_TRUE(WriteAtomic(path, "second", 0644));
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(FileMask(), 0077u);
    EXPECT_EQ(Masked(0755), 0700u);
    ASSERT_TRUE(CreateExclusive(tmp.Path("new.key"), "k", 0644));
    EXPECT_EQ(modeOf(tmp.Path("new.key")), 0600u);
    ASSERT_TRUE(Remove(tmp.Path("new.key")));
  }
  EXPECT_EQ(*ReadFile(path), "second");
  ASSERT_TRUE(WriteAtomic(path, ""));
  EXPECT_EQ(*ReadFile(path), "");
  EXPECT_THAT(listDir(tmp.path()), ::testing::ElementsAre("state.json"));
}

TEST(WriteAtomic, FailureKeepsTheOldFile) {
  TempDir tmp;
  const std::string path = tmp.Path("state.json");
  ASSERT_TRUE(WriteAtomic(path, "old"));

  // A write that fails halfway: the file size limit stops it after 1 KiB.
  {
    struct sigaction ignore {}, oldAction {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &oldAction);
    rlimit oldLimit{};
    getrlimit(RLIMIT_FSIZE, &oldLimit);
    rlimit small = oldLimit;
    small.rlim_cur = 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = WriteAtomic(path, std::string(64 * 1024, 'x'));
    setrlimit(RLIMIT_FSIZE, &oldLimit);
    sigaction(SIGXFSZ, &oldAction, nullptr);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::MatchesRegex("write .*/\\.state\\.json\\.tmp-.*: file too large"));
  }
  EXPECT_EQ(*ReadFile(path), "old");
  EXPECT_THAT(listDir(tmp.path()), ::testing::ElementsAre("state.json"));

  // A rename that fails: a folder stands at the path.
  const std::string dirPath = tmp.Path("taken");
  ASSERT_TRUE(MkdirAll(dirPath + "/inner"));
  EXPECT_FALSE(WriteAtomic(dirPath, "x"));
  EXPECT_THAT(listDir(tmp.path()), ::testing::ElementsAre("state.json", "taken"));

  // No temporary file can be made: the parent is a file.
  auto r = WriteAtomic(tmp.Path("state.json/sub"), "x");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("not a directory"));
  EXPECT_EQ(*ReadFile(path), "old");
}

TEST(CreateExclusive, ExactlyOneOfManyRacersWins) {
  TempDir tmp;
  const std::string path = tmp.Path("node.key");
  constexpr int kRacers = 8;
  std::latch start(kRacers);
  std::vector<Result<void>> results(kRacers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; i++) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[i] = CreateExclusive(path, std::string(256 * 1024, char('a' + i)));
    });
  }
  for (auto& t : threads) t.join();
  int winner = -1;
  for (int i = 0; i < kRacers; i++) {
    if (results[i]) {
      EXPECT_EQ(winner, -1) << "two winners";
      winner = i;
    } else {
      EXPECT_TRUE(results[i].error().is(ErrExist)) << results[i].error().message();
    }
  }
  ASSERT_NE(winner, -1);
  EXPECT_EQ(*ReadFile(path), std::string(256 * 1024, char('a' + winner)));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_THAT(listDir(tmp.path()), ::testing::ElementsAre("node.key"));

  auto again = CreateExclusive(path, "other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "create " + path + ": file exists");
  // A dangling symbolic link counts as existing: nothing is written through it.
  ASSERT_EQ(symlink(tmp.Path("elsewhere").c_str(), tmp.Path("link").c_str()), 0);
  EXPECT_TRUE(CreateExclusive(tmp.Path("link"), "x").error().is(ErrExist));
  EXPECT_FALSE(Exists(tmp.Path("elsewhere")));
}

TEST(Files, ReadMkdirRemove) {
  TempDir tmp;
  auto missing = ReadFile(tmp.Path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrNotExist));
  EXPECT_EQ(missing.error().message(), "open " + tmp.Path("nope") + ": no such file or directory");

  const std::string deep = tmp.Path("a/b/c");
  ASSERT_TRUE(MkdirAll(deep, 0700));
  ASSERT_TRUE(MkdirAll(deep + "/")) << "an existing folder is fine";
  EXPECT_EQ(modeOf(deep), 0700u);
  ASSERT_TRUE(WriteAtomic(deep + "/f", "x"));
  auto underFile = MkdirAll(deep + "/f/g");
  ASSERT_FALSE(underFile);
  EXPECT_EQ(underFile.error().message(), "mkdir " + deep + "/f: not a directory");

  EXPECT_TRUE(Exists(deep + "/f"));
  ASSERT_TRUE(Remove(deep + "/f"));
  EXPECT_FALSE(Exists(deep + "/f"));
  EXPECT_TRUE(Remove(deep + "/f").error().is(ErrNotExist));
  ASSERT_TRUE(Remove(deep)) << "an empty folder";
  ASSERT_TRUE(RemoveAll(tmp.Path("a")));
  EXPECT_FALSE(Exists(tmp.Path("a")));
  ASSERT_TRUE(RemoveAll(tmp.Path("a"))) << "nothing to remove";

  std::string kept;
  {
    TempDir inner;
    kept = inner.path();
    ASSERT_TRUE(MkdirAll(inner.Path("x/y")));
    ASSERT_TRUE(WriteAtomic(inner.Path("x/y/z"), "1"));
  }
  EXPECT_FALSE(Exists(kept));
  EXPECT_EQ(Join("a/", "/b"), "a/b");
  EXPECT_EQ(Join("", "b"), "b");
}

}  // namespace
}  // namespace base::fs

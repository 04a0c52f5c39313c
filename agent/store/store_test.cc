/*
 * Checks the rules that both stores share, then what is particular to the file store: damaged
 * files, folder modes and the lock file beside each head. The shared tests run once per store kind
 * and look at the disk only when the fixture holds a file store. The lock tests set a lock file's
 * age by hand, and one of them runs this same test program again as a child process, so that a
 * second live process really holds the lock. Parent and child keep in step through the child's
 * standard input and output.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "agent/store/head_lock.h"
#include "agent/store/store_fixture.h"
#include "base/proc.h"
#include "base/strconv.h"

namespace agent {
namespace {

using store_testing::StoreFixture;

using store_testing::kCtx;

class StoreContract : public ::testing::TestWithParam<std::string> {
 protected:
  // Built anew for each test, so blobs start out absent and heads at version 0.
  StoreFixture f{GetParam()};
  Store& store() { return *f.store; }
  size_t requests() const { return f.hive ? f.hive->Requests().size() : 0; }
};

INSTANTIATE_TEST_SUITE_P(Stores, StoreContract, ::testing::Values("file", "http"),
                         [](const auto& info) { return info.param; });

TEST_P(StoreContract, BlobsAreAddressedByTheirBytes) {
  auto a = store().PutBlob(kCtx, "sealed bytes");
  auto b = store().PutBlob(kCtx, "sealed bytes");
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, BlobID("sealed bytes"));
  // A blob lies in a subfolder named by the first two digits of its ID. Finding one file after two
  // puts shows that the second put added nothing.
  if (f.file) {
    EXPECT_EQ(f.blobFiles(), std::vector<std::string>{a->substr(0, 2) + "/" + *a});
  }

  auto got = store().GetBlob(kCtx, *a);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "sealed bytes");
  EXPECT_TRUE(*store().HasBlob(kCtx, *a));

  const std::string absent = BlobID("never stored");
  EXPECT_FALSE(*store().HasBlob(kCtx, absent));
  auto missing = store().GetBlob(kCtx, absent);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrNotFound)) << missing.error().message();

  // A cast to a reference throws std::bad_cast when the store has no BlobDeleter, so a store
  // without deletion fails here.
  auto& del = dynamic_cast<BlobDeleter&>(store());
  ASSERT_TRUE(del.DeleteBlob(kCtx, *a));
  EXPECT_FALSE(*store().HasBlob(kCtx, *a));
  auto again = del.DeleteBlob(kCtx, *a);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrNotFound));
}

TEST_P(StoreContract, RefusesBadIDsBeforeTouchingAnything) {
  // The length is a correct 64, so only the upper-case C makes this ID bad.
  const std::string upper = "0C" + BlobID("x").substr(2);
  const std::string want = "bad blob id " + base::Quote(upper);
  const size_t before = requests();
  auto got = store().GetBlob(kCtx, upper);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), want);
  auto has = store().HasBlob(kCtx, upper);
  ASSERT_FALSE(has);
  EXPECT_EQ(has.error().message(), want);
  auto del = dynamic_cast<BlobDeleter&>(store()).DeleteBlob(kCtx, "../heads/x");
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "bad blob id \"../heads/x\"");
  // An unchanged count shows that the bad IDs were refused before a request went out. For a file
  // store both counts are 0, so its folder is checked instead.
  EXPECT_EQ(requests(), before);
  if (f.file) {
    EXPECT_TRUE(f.blobFiles().empty());
  }
}

TEST_P(StoreContract, HeadsMoveOnlyFromTheirVersion) {
  auto fresh = store().GetHead(kCtx, "a.journal");
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(fresh->Version, 0u);
  EXPECT_EQ(fresh->Data, "");

  auto v1 = store().CASHead(kCtx, "a.journal", 0, "one");
  ASSERT_TRUE(v1) << v1.error().message();
  EXPECT_EQ(*v1, 1u);
  // The head is now at version 1, so a writer that still believes in version 0 must lose and leave
  // "one" in place.
  auto stale = store().CASHead(kCtx, "a.journal", 0, "other");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is(ErrHeadMoved)) << stale.error().message();
  // The length 9 is given because a string built from the bare literal would end at the zero byte,
  // after "two".
  auto v2 = store().CASHead(kCtx, "a.journal", 1, std::string("two\0bytes", 9));
  ASSERT_TRUE(v2) << v2.error().message();
  EXPECT_EQ(*v2, 2u);

  auto head = store().GetHead(kCtx, "a.journal");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Version, 2u);
  EXPECT_EQ(head->Data, std::string("two\0bytes", 9));
}

TEST_P(StoreContract, AHeadWithEmptyDataHasNoDataKey) {
  ASSERT_TRUE(store().CASHead(kCtx, "a.lease", 0, ""));
  auto head = store().GetHead(kCtx, "a.lease");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Version, 1u);
  EXPECT_EQ(head->Data, "");
  // The exact file text is pinned: the data key is absent, not an empty string, and reading the
  // head back still gives empty data.
  if (f.file) {
    EXPECT_EQ(*base::fs::ReadFile(f.headFile("a.lease")), R"({"version":1})");
  }
}

TEST_P(StoreContract, OneOfSixteenRacingWritersWins) {
  // Brings the head to version 1, the version from which all sixteen writers then try to move it.
  ASSERT_TRUE(store().CASHead(kCtx, "race", 0, "start"));
  std::atomic<int> won{0}, moved{0}, other{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 16; ++i) {
    writers.emplace_back([&, i] {
      auto v = store().CASHead(kCtx, "race", 1, "writer " + std::to_string(i));
      if (v && *v == 2) {
        ++won;
      } else if (!v && v.error().is(ErrHeadMoved)) {
        ++moved;
      } else {
        // Catches outcomes that are neither a win nor ErrHeadMoved, such as an I/O error, which
        // would otherwise only show as a wrong count of losers.
        ++other;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(moved.load(), 15);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(store().GetHead(kCtx, "race")->Version, 2u);
}

// ---- File store ----

TEST(FileStore, DamagedFilesAreNeverReturned) {
  StoreFixture f("file");
  auto id = f.file->PutBlob(kCtx, "entry bytes");
  ASSERT_TRUE(id);
  // The replacement has the same length and differs in its last letter, so a check of the size
  // alone would miss it.
  ASSERT_TRUE(base::fs::WriteAtomic(f.blobFile(*id), "entry bytez"));
  auto got = f.file->GetBlob(kCtx, *id);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "blob " + *id + " is corrupt");

  ASSERT_TRUE(base::fs::WriteAtomic(f.headFile("h"), "{\"version\":"));
  auto head = f.file->GetHead(kCtx, "h");
  ASSERT_FALSE(head);
  EXPECT_TRUE(head.error().message().starts_with("head h is corrupt: ")) << head.error().message();
  // The compare-and-swap has to read the current head first. Damage must stop it, and not pass for
  // a head never written, which prev 0 would match.
  auto cas = f.file->CASHead(kCtx, "h", 0, "x");
  ASSERT_FALSE(cas);
  EXPECT_TRUE(cas.error().message().starts_with("head h is corrupt: "));
  EXPECT_FALSE(base::fs::Exists(f.headFile("h.lock"))) << "a failed compare-and-swap leaves its lock behind";
}

TEST(FileStore, RefusesBadHeadNames) {
  StoreFixture f("file");
  // Covers the empty name, a bad first character, a forbidden character inside, and 129
  // characters, one over the limit; 128 is accepted below.
  for (std::string name : std::vector<std::string>{"", ".hidden", "../x", "a/b", "a?b", std::string(129, 'a'), "-x"}) {
    auto got = f.file->GetHead(kCtx, name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().message(), "bad head name " + base::Quote(name));
    EXPECT_FALSE(f.file->CASHead(kCtx, name, 0, "x")) << name;
  }
  EXPECT_TRUE(f.file->CASHead(kCtx, std::string(128, 'a'), 0, "x"));
  EXPECT_TRUE(f.file->CASHead(kCtx, "hive-t1.journal_2-b", 0, "x"));
}

TEST(FileStore, CreatesItsFoldersOwnerOnly) {
  base::fs::TempDir dir;
  auto store = NewFileStore(dir.Path("a/b/store"));
  ASSERT_TRUE(store) << store.error().message();
  struct stat st{};
  ASSERT_EQ(::stat(dir.Path("a/b/store/heads").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: all for the owner, none for
  // group and others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE((*store)->PutBlob(kCtx, "x"));
  ASSERT_EQ(::stat(dir.Path("a/b/store/blobs/" + BlobID("x").substr(0, 2)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A regular file stands where a parent folder is needed, so the store cannot be created beneath
  // it.
  ASSERT_TRUE(base::fs::WriteAtomic(dir.Path("file"), "not a folder"));
  EXPECT_FALSE(NewFileStore(dir.Path("file/store")));
}

// Makes the lock file of `head` as a writer that died would leave it, `age` old.
void orphanLock(const StoreFixture& f, const std::string& head, int ageSeconds) {
  const std::string path = f.headFile(head) + ".lock";
  ASSERT_TRUE(base::fs::WriteAtomic(path, ""));
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= ageSeconds;
  // Access and modification time are both set back, so the file looks equally old by either.
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(FileStore, TakesOverALockFileLeftByADeadWriter) {
  StoreFixture f("file");
  // At 11 s the file is past the 10 s after which a lock may count as abandoned. The one-minute
  // limit only keeps a failure from hanging the test.
  orphanLock(f, "h", 11);
  auto [ctx, cancel] = base::WithTimeout(kCtx, base::kMinute);
  auto v = f.file->CASHead(ctx, "h", 0, "x");
  cancel();
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, 1u);
  EXPECT_FALSE(base::fs::Exists(f.headFile("h.lock")));
}

TEST(FileStore, WaitsForAYoungLockFile) {
  StoreFixture f("file");
  // The file is 2 s old and the writer gives up after 100 ms, so it never sees the lock reach 10
  // s.
  orphanLock(f, "h", 2);
  auto [ctx, cancel] = base::WithTimeout(kCtx, base::kMillisecond * 100);
  auto v = f.file->CASHead(ctx, "h", 0, "x");
  cancel();
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().is(base::ErrDeadlineExceeded)) << v.error().message();
  // The writer that timed out must not have touched the head.
  EXPECT_EQ(f.file->GetHead(kCtx, "h")->Version, 0u);

  // Once the lock file goes, the waiting writer goes on.
  std::thread writer([&] {
    auto w = f.file->CASHead(kCtx, "h", 0, "x");
    EXPECT_TRUE(w && *w == 1u);
  });
  ASSERT_TRUE(base::fs::Remove(f.headFile("h.lock")));
  writer.join();
}

// Run by the test below in a child process: holds the lock of head "h" in the store
// folder it is given, makes the lock file look 11 s old, says "held", and on a line from
// its parent writes version 1 of the head and lets the lock go.
TEST(HeadLockChild, HoldsTheLock) {
  const char* dir = std::getenv("TEMBRA_LOCK_CHILD_DIR");
  if (dir == nullptr) GTEST_SKIP() << "run as a child of FileStore.ALiveWriterKeepsItsAgedLock";
  const std::string path = std::string(dir) + "/heads/h.lock";
  auto lock = HeadLock::Take(kCtx, path);
  ASSERT_TRUE(lock);
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= 11;
  times[1] = times[0];
  // The lock is taken first and aged afterwards, which gives an old file whose owner is still
  // running.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  std::printf("held\n");
  // Output to a pipe is buffered. Without the flush the parent would wait for "held" while this
  // process waits for the parent's line.
  std::fflush(stdout);
  char line[16];
  ASSERT_NE(std::fgets(line, sizeof line, stdin), nullptr);
  // Written directly and not through CASHead, which would wait for the lock this process already
  // holds. The lock is released when the test body ends.
  ASSERT_TRUE(writeAtomic(std::string(dir) + "/heads/h", Head{1, "child"}.JSON()));
}

TEST(FileStore, ALiveWriterKeepsItsAgedLock) {
  StoreFixture f("file");
  // On Linux this path names the running program, so the child is this test binary, narrowed by
  // the filter to the one test.
  auto child = base::proc::Start({.path = "/proc/self/exe",
                                  .args = {"--gtest_filter=HeadLockChild.HoldsTheLock"},
                                  .extraEnv = {"TEMBRA_LOCK_CHILD_DIR=" + f.dir.Path("store")},
                                  .input = base::proc::Input::kPipe,
                                  .output = base::proc::Output::kStdout});
  ASSERT_TRUE(child) << child.error().message();
  // The stream gets its own duplicate of the descriptor, so closing it later leaves the child's
  // own handle alone.
  FILE* out = ::fdopen(::dup((*child)->outputFd()), "r");
  ASSERT_NE(out, nullptr);
  char line[512];
  // The child's test framework prints lines of its own first, so reading goes on until a line is
  // exactly "held". If the child exits early, the output ends and held stays false.
  bool held = false;
  while (!held && std::fgets(line, sizeof line, out) != nullptr) held = std::string(line) == "held\n";
  ASSERT_TRUE(held) << "the child never took the lock";

  // The lock file is older than 10 s, but its writer is alive: it is waited for.
  auto [ctx, cancel] = base::WithTimeout(kCtx, base::kMillisecond * 200);
  auto v = f.file->CASHead(ctx, "h", 0, "parent");
  cancel();
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().is(base::ErrDeadlineExceeded)) << v.error().message();

  std::thread writer([&] {
    // No deadline here: this call waits until the child lets go, then finds version 1 where it
    // expected 0.
    auto w = f.file->CASHead(kCtx, "h", 0, "parent");
    ASSERT_FALSE(w) << "both writers moved the head from version 0";
    EXPECT_TRUE(w.error().is(ErrHeadMoved)) << w.error().message();
  });
  // Must come before the join, since the writer cannot finish until the child has read this line
  // and released the lock.
  ASSERT_EQ(::write((*child)->inputFd(), "go\n", 3), 3);
  writer.join();
  // The child's exit status carries its own assertions, so a failure over there fails this test
  // too.
  EXPECT_TRUE((*child)->Wait().Success());
  std::fclose(out);
  auto head = f.file->GetHead(kCtx, "h");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Version, 1u);
  EXPECT_EQ(head->Data, "child");
  EXPECT_FALSE(base::fs::Exists(f.headFile("h.lock")));
}

}  // namespace
}  // namespace agent

/*
 * Runs MigrateModelFile on a 300,000-byte file in a temporary folder and checks the result, the
 * error texts and what is left on disk. The cases cover refusals before writing, a move and a copy
 * over a stale temporary file, an occupied destination, and four threads racing for one
 * destination. Listing the destination folder afterwards is what proves that no temporary or lock
 * file stays behind. The free-space query is a global that the tests replace, so the fixture puts
 * it back after each one.
 */
#include "client/models/migrate.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "client/models/storage.h"

namespace client {
namespace {

// Hidden files are listed too. A folder that does not exist gives an empty list, the same as an
// empty one. Sorting is needed because readdir promises no order.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Each test starts with a fresh source file, while the folder `dst` does not exist yet. `t` must
// stay declared before `src` and `dst`, whose initialisers call it.
class Migrate : public ::testing::Test {
 protected:
  Migrate() {
    EXPECT_TRUE(base::fs::MkdirAll(t.Path("src")));
    for (uint32_t i = 0; i < 300000; ++i) bytes += char(i * 7919u >> 3);
    EXPECT_TRUE(base::fs::WriteAtomic(src, bytes, 0644));
  }
  // Runs before the members are destroyed, so a query that captured `bytes` by reference is gone
  // before `bytes` is.
  ~Migrate() override { migrationDiskFree() = diskFreeOS; }

  base::fs::TempDir t;
  std::string src = t.Path("src/model.gguf");
  std::string dst = t.Path("dst");
  std::string bytes;
};

// All of these calls ask for the source to be deleted, so the unchanged source at the end shows
// that a refusal leaves it alone. A symbolic link is refused even though it points at a regular
// file, and "src/../src/" has to be recognised as the source's own folder.
TEST_F(Migrate, RefusedBeforeAnythingIsWritten) {
  ASSERT_EQ(::symlink(src.c_str(), t.Path("src/link.gguf").c_str()), 0);
  struct row {
    std::string src, dst, want;
  };
  for (const row& r : std::vector<row>{
           {" ", dst, "source path and destination directory are required"},
           {src, "", "source path and destination directory are required"},
           {t.Path("src"), dst, "source is not a regular file"},
           {t.Path("src/link.gguf"), dst, "source is not a regular file"},
           {t.Path("src/none.gguf"), dst, "stat source: lstat " + t.Path("src/none.gguf") + ": no such file or directory"},
           {src, t.Path("src"), "source and destination are identical"},
           {src, t.Path("src/../src/"), "source and destination are identical"},
       }) {
    auto got = MigrateModelFile(r.src, r.dst, false);
    ASSERT_FALSE(got) << r.src << " -> " << r.dst;
    EXPECT_EQ(got.error().message(), r.want);
  }
  // The same folder through a link is still the same file.
  ASSERT_EQ(::symlink(t.Path("src").c_str(), t.Path("alias").c_str()), 0);
  auto alias = MigrateModelFile(src, t.Path("alias"), false);
  ASSERT_FALSE(alias);
  EXPECT_EQ(alias.error().message(), "source and destination are identical");
  EXPECT_EQ(*base::fs::ReadFile(src), bytes);

  // One byte short: the check asks for the file plus a tenth, 300000 + 30000 = 330000, and gets
  // 329999.
  migrationDiskFree() = [&](const std::string&) { return int64_t(bytes.size() + bytes.size() / 10 - 1); };
  auto full = MigrateModelFile(src, dst, false);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "destination has insufficient free space (329999 < 330000 bytes)");
  EXPECT_EQ(namesIn(dst), std::vector<std::string>{});
  EXPECT_EQ(*base::fs::ReadFile(src), bytes);
}

// The first move goes to a subfolder that does not exist yet, so the stale file in `dst` is met
// only by the second one, which takes the moved file as its source.
TEST_F(Migrate, MovesVerifiedAndKeepsTheSourceWhenAsked) {
  migrationDiskFree() = [](const std::string&) { return int64_t(-1); };  // unknown free space goes on
  // A left-over temporary file longer than the source is replaced, not appended to.
  ASSERT_TRUE(base::fs::MkdirAll(dst));
  // With 400,000 bytes against 300,000, a temporary file that was overwritten but not truncated
  // would keep a tail and fail the content check.
  ASSERT_TRUE(base::fs::WriteAtomic(dst + "/model.gguf.migrating", std::string(400000, 'x'), 0644));

  auto moved = MigrateModelFile(src, dst + "/new/", false);
  ASSERT_TRUE(moved) << moved.error().message();
  const std::string digest = base::HexEncode(base::crypto::SHA256(bytes));
  EXPECT_EQ(moved->SrcPath, src);
  // The trailing slash of the requested folder does not lead to a double slash in the path.
  EXPECT_EQ(moved->DstPath, dst + "/new/model.gguf");
  EXPECT_EQ(moved->SizeBytes, int64_t(bytes.size()));
  EXPECT_EQ(moved->SHA256, digest);
  EXPECT_TRUE(moved->RemovedSrc);
  EXPECT_EQ(*base::fs::ReadFile(moved->DstPath), bytes);
  EXPECT_FALSE(base::fs::Exists(src));
  EXPECT_EQ(namesIn(dst + "/new"), std::vector<std::string>{"model.gguf"});
  EXPECT_EQ(*hashFileSHA256(moved->DstPath), digest);

  // Moving it on to where the stale temporary file lies, this time keeping the source.
  auto kept = MigrateModelFile(moved->DstPath, dst, true);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_FALSE(kept->RemovedSrc);
  EXPECT_EQ(*base::fs::ReadFile(moved->DstPath), bytes);
  EXPECT_EQ(*base::fs::ReadFile(dst + "/model.gguf"), bytes);
  // The stale temporary file is gone, having been replaced and then renamed, and so is the lock
  // file.
  EXPECT_EQ(namesIn(dst), (std::vector<std::string>{"model.gguf", "new"}));
  const nlohmann::ordered_json j = kept->ToJSON();
  // Comparing the dumped text makes the order of the keys part of the check.
  EXPECT_EQ(j.dump(), nlohmann::ordered_json({{"src_path", moved->DstPath},
                                              {"dst_path", dst + "/model.gguf"},
                                              {"size_bytes", bytes.size()},
                                              {"sha256", digest},
                                              {"removed_src", false}})
                          .dump());
}

// The source must survive as well, although its removal was requested: nothing was copied.
TEST_F(Migrate, AFileAlreadyAtTheDestinationStays) {
  ASSERT_TRUE(base::fs::MkdirAll(dst));
  ASSERT_TRUE(base::fs::WriteAtomic(dst + "/model.gguf", "another model", 0644));
  auto got = MigrateModelFile(src, dst, false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "destination " + dst + "/model.gguf already exists");
  EXPECT_EQ(*base::fs::ReadFile(dst + "/model.gguf"), "another model");
  EXPECT_EQ(*base::fs::ReadFile(src), bytes);
  EXPECT_EQ(namesIn(dst), std::vector<std::string>{"model.gguf"});
}

// The source is kept, so the threads that come later still find it and fail on the existing
// destination, not on a missing source.
TEST_F(Migrate, TwoMigrationsOfOneFileTakeTurns) {
  std::atomic<int> ok{0};
  std::vector<std::string> errors(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto r = MigrateModelFile(src, dst, true);
      if (r) {
        ++ok;
      } else {
        // Each thread writes to its own slot, so the vector needs no lock; it is read after the
        // joins.
        errors[size_t(i)] = r.error().message();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 1);
  for (const std::string& e : errors) {
    // The empty slot belongs to the thread that succeeded.
    if (!e.empty()) {
      EXPECT_EQ(e, "destination " + dst + "/model.gguf already exists");
    }
  }
  EXPECT_EQ(*base::fs::ReadFile(dst + "/model.gguf"), bytes);
  EXPECT_EQ(namesIn(dst), std::vector<std::string>{"model.gguf"});
}

}  // namespace
}  // namespace client

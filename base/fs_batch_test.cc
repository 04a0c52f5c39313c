#include "base/fs_batch.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"

namespace base::fs {
namespace {

// Every name below `dir`, folders with a trailing slash, in order.
std::vector<std::string> tree(const std::string& dir, const std::string& rel = "") {
  std::vector<std::string> out;
  DIR* d = opendir(Join(dir, rel).c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    const std::string r = rel.empty() ? n : rel + "/" + n;
    struct stat st {};
    lstat(Join(dir, r).c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      out.push_back(r + "/");
      for (auto& s : tree(dir, r)) out.push_back(std::move(s));
    } else {
      out.push_back(r);
    }
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FileBatch, FilesAppearOnlyAtCommitWithTheirBytesAndMode) {
  TempDir tmp;
  ASSERT_TRUE(MkdirAll(tmp.Path("a")));
  FileBatch batch(".tmp-", 0640);
  ASSERT_TRUE(batch.Add(tmp.Path("a/one"), "1"));
  ASSERT_TRUE(batch.Add(tmp.Path("b/c/two"), "22"));  // folders made on the way
  ASSERT_TRUE(batch.Add(tmp.Path("a/one"), "other"));  // a held path keeps its first bytes
  EXPECT_TRUE(batch.Holds(tmp.Path("a/one")));
  EXPECT_EQ(batch.size(), 2u);
  EXPECT_FALSE(Exists(tmp.Path("a/one")));
  EXPECT_FALSE(Exists(tmp.Path("b/c/two")));

  ASSERT_TRUE(batch.Commit());
  EXPECT_EQ(tree(tmp.path()), (std::vector<std::string>{"a/", "a/one", "b/", "b/c/", "b/c/two"}));
  EXPECT_EQ(*ReadFile(tmp.Path("a/one")), "1");
  EXPECT_EQ(*ReadFile(tmp.Path("b/c/two")), "22");
  struct stat st {};
  ASSERT_EQ(stat(tmp.Path("b/c/two").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_FALSE(batch.Holds(tmp.Path("a/one")));
  EXPECT_TRUE(batch.Commit());  // an empty batch commits
}

TEST(FileBatch, NothingIsLeftOfAnUncommittedOrFailedBatch) {
  TempDir tmp;
  {
    FileBatch dropped;
    ASSERT_TRUE(dropped.Add(tmp.Path("x"), "x"));
    ASSERT_TRUE(dropped.Add(tmp.Path("y"), "y"));
    EXPECT_EQ(tree(tmp.path()).size(), 2u);  // the two temporary files
  }
  EXPECT_EQ(tree(tmp.path()), std::vector<std::string>{});

  // A folder where the second file should go refuses its rename: the first file stays
  // whole, the rest of the batch is gone.
  FileBatch batch;
  ASSERT_TRUE(batch.Add(tmp.Path("first"), "1"));
  ASSERT_TRUE(batch.Add(tmp.Path("taken"), "2"));
  ASSERT_TRUE(batch.Add(tmp.Path("third"), "3"));
  ASSERT_TRUE(MkdirAll(tmp.Path("taken/inside")));
  auto failed = batch.Commit();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("rename"), std::string::npos) << failed.error().message();
  EXPECT_EQ(tree(tmp.path()), (std::vector<std::string>{"first", "taken/", "taken/inside/"}));
  EXPECT_EQ(*ReadFile(tmp.Path("first")), "1");
  EXPECT_EQ(batch.size(), 0u);

  // A path that cannot be a folder fails the Add itself.
  EXPECT_FALSE(batch.Add(tmp.Path("first/below"), "z"));
}

}  // namespace
}  // namespace base::fs

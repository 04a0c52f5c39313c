#include "base/fs_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"

namespace base::fs {
namespace {

// Every case runs on the openat2 road and on the element-by-element walk.
class RootTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ForceRootWalk(GetParam()); }
  void TearDown() override { ForceRootWalk(false); }
};

INSTANTIATE_TEST_SUITE_P(Roads, RootTest, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "walk" : "openat2"; });

std::string readAll(File& f) {
  std::string s(1 << 16, '\0');
  auto n = f.ReadFull(s.data(), s.size());
  EXPECT_TRUE(n);
  s.resize(n.value_or(0));
  return s;
}

TEST_P(RootTest, OperationsStayRelativeToTheFolder) {
  TempDir tmp;
  auto root = Root::Open(tmp.path());
  ASSERT_TRUE(root) << root.error().message();

  ASSERT_TRUE(root->Mkdir("d", 0700));
  EXPECT_TRUE(root->Mkdir("d", 0700).error().is(ErrExist));
  ASSERT_TRUE(root->Mkdir("d/e", 0755));
  {
    auto f = root->Create("d/e/f.txt", 0600, true);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->WriteAll("hello"));
  }
  EXPECT_TRUE(root->Create("d/e/f.txt", 0600, true).error().is(ErrExist));
  {
    auto f = root->Create("d/e/f.txt", 0600, false);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->WriteAll("hi"));
  }
  auto f = root->OpenFile("d/e/f.txt", O_RDONLY | O_NOFOLLOW);
  ASSERT_TRUE(f);
  EXPECT_EQ(readAll(*f), "hi") << "truncated by the second create";
  EXPECT_EQ(ReadFile(tmp.Path("d/e/f.txt")).value_or(""), "hi");
  auto missing = root->OpenFile("d/nope", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrNotExist));
  EXPECT_EQ(missing.error().message(), "open d/nope: no such file or directory");

  ASSERT_TRUE(root->Symlink("e/f.txt", "d/link"));
  EXPECT_EQ(root->Readlink("d/link").value_or(""), "e/f.txt");
  auto ls = root->Lstat("d/link");
  ASSERT_TRUE(ls);
  EXPECT_TRUE(S_ISLNK(ls->st_mode)) << "the link itself";
  auto noFollow = root->OpenFile("d/link", O_RDONLY | O_NOFOLLOW);
  ASSERT_FALSE(noFollow) << "the last element is not followed";
  EXPECT_TRUE(noFollow.error().is(ErrLink)) << noFollow.error().message();
  EXPECT_TRUE(root->Create("d/link", 0600, false).error().is(ErrLink));
  EXPECT_FALSE(root->Chmod("d/link", 0600)) << "a link is refused, not followed";

  ASSERT_TRUE(root->Chmod("d/e/f.txt", 0640));
  EXPECT_EQ(root->Lstat("d/e/f.txt")->st_mode & 07777, 0640u);
  Time t = Time::Unix(1'600'000'000, 123'456'789);
  ASSERT_TRUE(root->SetTimes("d/e/f.txt", t, t));
  struct stat st;
  ASSERT_EQ(stat(tmp.Path("d/e/f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123'456'789);

  ASSERT_TRUE(root->Create("d/B", 0600, true));
  ASSERT_TRUE(root->Create("d/a-b", 0600, true));
  EXPECT_THAT(root->List("d").value_or(std::vector<std::string>{}),
              testing::ElementsAre("B", "a-b", "e", "link"));
  auto sub = root->OpenRoot("d/e");
  ASSERT_TRUE(sub);
  EXPECT_THAT(sub->List("").value_or(std::vector<std::string>{}), testing::ElementsAre("f.txt"));

  EXPECT_TRUE(root->Remove("d/nope").error().is(ErrNotExist));
  ASSERT_TRUE(root->Remove("d/B"));
  EXPECT_FALSE(root->Remove("d/e")) << "not empty";
  ASSERT_TRUE(root->RemoveAll("d"));
  EXPECT_TRUE(root->RemoveAll("d"));
  EXPECT_THAT(root->List(".").value_or(std::vector<std::string>{"x"}), testing::IsEmpty());
}

TEST_P(RootTest, RefusesEveryWayOut) {
  TempDir tmp;
  ASSERT_TRUE(MkdirAll(tmp.Path("outside/secret")));
  ASSERT_TRUE(WriteAtomic(tmp.Path("outside/secret/file"), "secret", 0600));
  ASSERT_TRUE(MkdirAll(tmp.Path("ws/sub")));
  auto root = Root::Open(tmp.Path("ws"));
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->Symlink(tmp.Path("outside/secret"), "abs"));
  ASSERT_TRUE(root->Symlink("../../outside/secret", "sub/up"));
  ASSERT_TRUE(root->Symlink("loop", "loop"));
  ASSERT_TRUE(root->Symlink("/proc/self/root" + tmp.Path("outside/secret"), "magic"));
  ASSERT_TRUE(root->Symlink("/proc/self/cwd", "cwd"));

  for (std::string path : {"../outside/secret/file", "/etc/passwd", "sub/../../outside/secret/file", "abs/file",
                           "sub/up/file", "loop/file", "magic/file", "cwd/x"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(root->OpenFile(path, O_RDONLY));
    EXPECT_FALSE(root->Create(path, 0600, false));
    EXPECT_FALSE(root->Mkdir(path + "-d", 0700));
    EXPECT_FALSE(root->Symlink("x", path + "-l"));
    EXPECT_FALSE(root->Lstat(path));
    EXPECT_FALSE(root->SetTimes(path, Time::Unix(0), Time::Unix(0)));
    EXPECT_FALSE(root->Chmod(path, 0777));
    EXPECT_FALSE(root->OpenRoot(path));
    EXPECT_FALSE(root->RemoveAll(path));
  }
  // Following a link that leads out is refused even as the last element.
  for (std::string link : {"abs", "sub/up", "magic"}) {
    EXPECT_FALSE(root->OpenFile(link, O_RDONLY | O_DIRECTORY)) << link;
    EXPECT_FALSE(root->List(link)) << link;
  }
  EXPECT_TRUE(root->OpenFile("../x", O_RDONLY).error().is(ErrEscapes));
  EXPECT_EQ(ReadFile(tmp.Path("outside/secret/file")).value_or(""), "secret");
  EXPECT_THAT(Root::Open(tmp.Path("outside/secret"))->List("").value_or(std::vector<std::string>{}),
              testing::ElementsAre("file"));
  ASSERT_TRUE(root->RemoveAll("abs")) << "removes the link, not what it points at";
  EXPECT_TRUE(Exists(tmp.Path("outside/secret/file")));
}

}  // namespace
}  // namespace base::fs

namespace base::fs {
namespace {

// The kernel refuses a ".." step with EAGAIN when a rename anywhere on the machine races
// the lookup; a link inside the folder must open all the same while files are renamed.
TEST(RootRace, ALinkUpInsideTheFolderOpensWhileFilesAreRenamed) {
  TempDir tmp;
  ASSERT_TRUE(MkdirAll(tmp.Path("pkg/ui")));
  ASSERT_TRUE(WriteAtomic(tmp.Path("pkg/page.html"), "<p>in</p>"));
  ASSERT_EQ(::symlink("../page.html", tmp.Path("pkg/ui/index.html").c_str()), 0);
  auto root = Root::Open(tmp.Path("pkg"));
  ASSERT_TRUE(root);
  std::atomic<bool> done{false};
  std::vector<std::thread> renamers;
  for (int t = 0; t < 2; t++) {
    renamers.emplace_back([&, t] {
      const std::string a = tmp.Path("a" + std::to_string(t)), b = tmp.Path("b" + std::to_string(t));
      (void)WriteAtomic(a, "x");
      while (!done.load()) {
        (void)::rename(a.c_str(), b.c_str());
        (void)::rename(b.c_str(), a.c_str());
      }
    });
  }
  int failed = 0;
  std::string last;
  for (int i = 0; i < 20000; i++) {
    auto f = root->OpenFile("ui/index.html", O_RDONLY);
    if (!f) {
      failed++;
      last = f.error().message();
    }
  }
  done = true;
  for (auto& t : renamers) t.join();
  EXPECT_EQ(failed, 0) << last;
}

}  // namespace
}  // namespace base::fs

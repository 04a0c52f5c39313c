/*
 * Runs the terminal-path command through the real dispatcher, with HOME pointing into a temporary
 * folder so that the user's own links stay untouched. One test follows a link through adding,
 * repeating, removing and replacing, where each step relies on the state the one before left. The
 * other checks that a plain file of the same name survives and that wrong arguments give the usage
 * text.
 */
#include "client/tools/terminal_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "base/fs.h"
#include "client/cli/cli.h"
#include "client/test_support/scoped_env.h"

namespace client {
namespace {

struct TermRan {
  int code;
  std::string out, err;
};

TermRan terminalPath(std::vector<std::string> args) {
  args.insert(args.begin(), {"/opt/tembramesh-core", "terminal-path"});
  std::istringstream in;
  std::ostringstream out, err;
  int code = runCommand(args, in, out, err);
  return {code, out.str(), err.str()};
}

std::string linkOf(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

TEST(TerminalPath, AddAndRemoveTheLink) {
  base::fs::TempDir tmp;
  testing::ScopedEnv home("HOME", tmp.Path("home").c_str());
  char self[4096];
  // One byte is held back from the buffer; the text is built from the returned length, since
  // readlink does not terminate it.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  const std::string exe(self, size_t(n));
  // The expected launcher folder is "bin" beside the running test program, because the command
  // works out its folder from the executable and not from the made-up path in args.
  const std::string bin = exe.substr(0, exe.rfind('/')) + "/bin";
  const std::string link = tmp.Path("home/.local/bin/tembra");

  EXPECT_EQ(terminalPath({"add"}).out, "已把 " + bin + " 加进终端的 PATH。\n");
  EXPECT_EQ(linkOf(link), bin + "/tembra");
  struct stat st{};
  ASSERT_EQ(::stat(tmp.Path("home/.local/bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(terminalPath({"add"}).out, "终端的 PATH 里已经有 " + bin + "，没有改动。\n");
  EXPECT_EQ(terminalPath({"remove"}).out, "已把 " + bin + " 从终端的 PATH 拿掉。\n");
  EXPECT_FALSE(base::fs::Exists(link));
  // Removing what is not there is reported as no change and not as an error.
  EXPECT_EQ(terminalPath({"remove"}).out, "终端的 PATH 里本来就没有 " + bin + "，没有改动。\n");

  // A link to another install is replaced on add and left alone on remove.
  ASSERT_EQ(::symlink("/opt/other/bin/tembra", link.c_str()), 0);
  EXPECT_EQ(terminalPath({"remove"}).out, "终端的 PATH 里本来就没有 " + bin + "，没有改动。\n");
  EXPECT_EQ(linkOf(link), "/opt/other/bin/tembra");
  EXPECT_EQ(terminalPath({"add"}).out, "已把 " + bin + " 加进终端的 PATH。\n");
  EXPECT_EQ(linkOf(link), bin + "/tembra");
}

TEST(TerminalPath, AForeignFileAndBadArguments) {
  base::fs::TempDir tmp;
  testing::ScopedEnv home("HOME", tmp.path().c_str());
  ASSERT_TRUE(base::fs::MkdirAll(tmp.Path(".local/bin")));
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path(".local/bin/tembra"), "#!/bin/sh\necho mine\n", 0755));
  TermRan r = terminalPath({"add"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("没能改终端的 PATH：")) << r.err;
  EXPECT_EQ(r.out, "");
  // The refusal must leave the content as it was, not merely report a failure.
  EXPECT_EQ(*base::fs::ReadFile(tmp.Path(".local/bin/tembra")), "#!/bin/sh\necho mine\n");
  EXPECT_EQ(terminalPath({"remove"}).code, 0);
  EXPECT_TRUE(base::fs::Exists(tmp.Path(".local/bin/tembra")));

  // Covers a missing, an unknown and a surplus argument, and shows that case matters.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"x"}, {"add", "now"}, {"Add"}}) {
    TermRan bad = terminalPath(args);
    EXPECT_EQ(bad.code, 2);
    EXPECT_EQ(bad.err, "用法：tembra terminal-path add|remove\n");
  }
}

}  // namespace
}  // namespace client

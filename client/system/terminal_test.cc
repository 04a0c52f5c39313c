/*
 * Runs openTerminalWith against a shell script that plays the terminal and reports back through a
 * named pipe, then checks the two failures by their messages.
 */
#include "client/system/terminal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "base/strings.h"

#include "base/fs.h"

namespace client {
namespace {

// What a released child writes into a named pipe: the pipe's end tells when it is done,
// as the child is not ours to wait for.
std::string readPipe(const std::string& path) {
  // Opening a pipe for reading blocks until the script opens it for writing, and the read ends
  // when the last writer closes it, so no sleep or polling is needed.
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OpenTerminal, RunsTheLauncherInTheFolderWithoutAShell) {
  base::fs::TempDir tmp;
  const std::string term = tmp.Path("term"), launcher = tmp.Path("bin-tembra"), record = tmp.Path("record");
  // The terminal stand-in records its working folder, its session and its arguments, one a line.
  ASSERT_TRUE(base::fs::WriteAtomic(term,
                                    "#!/bin/sh\n{ pwd; cut -d' ' -f6 /proc/$$/stat; echo $$; for a in \"$@\"; do echo \"[$a]\"; done; } > " +
                                        record + "\n",
                                    0755));
  ASSERT_TRUE(base::fs::WriteAtomic(launcher, "#!/bin/sh\n", 0755));
  ASSERT_TRUE(base::fs::MkdirAll(tmp.Path("work dir")));
  // The pipe must exist before the start; otherwise the script's redirection would create a plain
  // file, which could be read half written.
  ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
  ASSERT_TRUE(openTerminalWith(term, launcher, tmp.Path("work dir"), {"-data", "a b", "$(touch x)", "--yes"}));
  auto lines = std::make_optional(readPipe(record));
  std::vector<std::string> got;
  for (std::string_view l : base::Split(*lines, "\n")) got.emplace_back(l);
  // Folder, session, process ID and six arguments make nine lines; the tenth piece is the empty
  // one after the last line break.
  ASSERT_EQ(got.size(), 10u) << *lines;
  EXPECT_EQ(got[0], tmp.Path("work dir"));
  // Field 6 of the stat file is the session ID, which equals the process ID only for a session
  // leader.
  EXPECT_EQ(got[1], got[2]) << "the terminal leads a session of its own";
  EXPECT_EQ(std::vector<std::string>(got.begin() + 3, got.end() - 1),
            (std::vector<std::string>{"[-e]", "[" + launcher + "]", "[-data]", "[a b]", "[$(touch x)]", "[--yes]"}));
  // A shell would have run the touch and left "x" in the working folder.
  EXPECT_FALSE(base::fs::Exists(tmp.Path("work dir/x")));
}

TEST(OpenTerminal, NamesWhatIsMissing) {
  base::fs::TempDir tmp;
  // /bin/true would start without trouble, so the failure can only come from the launcher check.
  auto missing = openTerminalWith("/bin/true", tmp.Path("bin/tembra"), tmp.path(), {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "找不到终端命令 " + tmp.Path("bin/tembra") + "，请重新安装Tembra");
  // An empty file is enough to pass the launcher check, which leaves the terminal as the part that
  // fails.
  ASSERT_TRUE(base::fs::WriteAtomic(tmp.Path("tembra"), "", 0755));
  auto noTerminal = openTerminalWith(tmp.Path("no-such-terminal"), tmp.Path("tembra"), tmp.path(), {});
  ASSERT_FALSE(noTerminal);
  EXPECT_TRUE(noTerminal.error().message().starts_with("没能打开终端窗口：")) << noTerminal.error().message();
}

}  // namespace
}  // namespace client

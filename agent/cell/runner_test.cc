/*
 * Runs real shell commands through ProcessCell in temporary workspaces and compares the output,
 * exit code and time-out flag, after checking the bounded buffer on its own. Commands expected to
 * start and finish go through run(), which turns an Exec error into a test failure; the
 * cancellation and start-failure cases call Exec directly because the error is the expected
 * result. Where a test depends on another process, it waits for a file or for the process to end
 * instead of assuming a fixed delay.
 */
#include "agent/cell/runner.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/cell/process_cell.h"
#include "base/fs.h"
#include "base/strings.h"

namespace agent {
namespace {

const base::Context kCtx = base::Background();

// Blocks until the process `pid` has ended (not necessarily a child of ours); false when it
// is still there after a generous wait.
bool waitGone(pid_t pid) {
  // A pidfd also works for processes that are not our children, which waitpid would refuse; it
  // becomes readable when the process ends. ESRCH means the process was already gone.
  int fd = int(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int rc = poll(&p, 1, 60'000);
  close(fd);
  return rc == 1;
}

// Waits until `path` exists, as long as a loaded machine may need.
bool waitFile(const std::string& path) {
  // 6000 tries 10 ms apart give about a minute.
  for (int i = 0; i < 6000; ++i) {
    if (base::fs::Exists(path)) return true;
    usleep(10'000);
  }
  return false;
}

// Each block of 26 bytes holds all the letters and is shifted by one from the block before (byte 0
// is 'a', byte 26 is 'b'), so the text repeats only after 676 bytes and a cut at a slightly wrong
// offset shows.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 26) % 26);
  return s;
}

// An Exec error is recorded without ending the test; the -99 then keeps the result from passing
// for a real exit or for the -1 of a stopped command.
ExecResult run(ProcessCell& cell, const std::string& command, base::Duration timeout = base::Duration()) {
  auto r = cell.Exec(kCtx, ExecRequest{.Command = command, .Timeout = timeout});
  EXPECT_TRUE(r) << r.error().message();
  return r.value_or(ExecResult{.Output = "", .ExitCode = -99});
}

TEST(LimitedBuffer, KeepsHeadAndTailAcrossWrites) {
  std::string data = pattern(100'000);
  limitedBuffer b;
  // 777 does not divide 32,768, so the 43rd write straddles the end of the head: 134 bytes
  // complete it and 643 start the tail.
  for (size_t i = 0; i < data.size(); i += 777) EXPECT_EQ(b.Write(std::string_view(data).substr(i, 777)), std::min<size_t>(777, data.size() - i));
  EXPECT_EQ(b.total(), 100'000);
  EXPECT_EQ(b.String(), data.substr(0, 32'768) + "\n[... 34464 bytes cut ...]\n" + data.substr(100'000 - 32'768));

  limitedBuffer one;
  one.Write(data);
  EXPECT_EQ(one.String(), b.String()) << "one big write keeps the same";
  limitedBuffer whole;
  // Exactly two halves: nothing is dropped, so no marker may appear.
  whole.Write(data.substr(0, 65'536));
  EXPECT_EQ(whole.String(), data.substr(0, 65'536));
}

TEST(ProcessCell, OutputIsBoundedAndValidText) {
  base::fs::TempDir ws;
  ProcessCell cell(ws.path());
  std::string data = pattern(100'000);
  ASSERT_TRUE(base::fs::WriteAtomic(ws.Path("big"), data, 0644));
  ASSERT_TRUE(base::fs::WriteAtomic(ws.Path("exact"), data.substr(0, 65'536), 0644));
  // "x" and then two-byte characters: the head ends inside one of them.
  std::string accents = "x";
  while (accents.size() < 100'001) accents += "\xc3\xa9";
  // Characters start at odd offsets, so the head's last byte, 32,767, is a lone lead byte. The
  // tail starts at 100,001 - 32,768 = 67,233, on a whole character.
  ASSERT_TRUE(base::fs::WriteAtomic(ws.Path("accents"), accents, 0644));

  ExecResult big = run(cell, "cat big");
  EXPECT_EQ(big.Output, data.substr(0, 32'768) + "\n[... 34464 bytes cut ...]\n" + data.substr(100'000 - 32'768));
  EXPECT_EQ(big.ExitCode, 0);
  EXPECT_EQ(run(cell, "cat exact").Output, data.substr(0, 65'536));

  ExecResult cut = run(cell, "cat accents");
  EXPECT_EQ(base::ToValidUTF8(cut.Output), cut.Output);
  EXPECT_THAT(cut.Output, testing::HasSubstr("\xc3\xa9\uFFFD\n[... "));

  EXPECT_EQ(run(cell, "printf 'a\\377\\376b'").Output, "a\uFFFDb");
  EXPECT_EQ(run(cell, "echo out; echo err >&2; echo more").Output, "out\nerr\nmore\n") << "one pipe, in order";
}

TEST(ProcessCell, ExitCodesAndTimeOuts) {
  base::fs::TempDir ws;
  ProcessCell cell(ws.path());
  ExecResult three = run(cell, "echo no; exit 3");
  EXPECT_EQ(three, (ExecResult{.Output = "no\n", .ExitCode = 3, .TimedOut = false}));
  EXPECT_EQ(run(cell, "pwd").Output, ws.path() + "\n") << "runs in Dir";
  EXPECT_EQ(run(cell, "kill -9 $$").ExitCode, -1) << "a signal has no exit status";
  // A negative time-out must also mean no timer, not one that has already expired.
  for (base::Duration none : {base::Duration(), -base::kSecond}) {
    EXPECT_EQ(run(cell, "sleep 0.2; echo done", none), (ExecResult{.Output = "done\n", .ExitCode = 0}));
  }

  ExecResult slow = run(cell, "echo started; sleep 30", base::kSecond);
  EXPECT_EQ(slow, (ExecResult{.Output = "started\n", .ExitCode = -1, .TimedOut = true}));
  // The shell drops both its ends of the pipe, so reading finishes long before the process does.
  ExecResult quiet = run(cell, "echo started; exec >/dev/null 2>&1; sleep 30", base::kSecond);
  EXPECT_EQ(quiet, (ExecResult{.Output = "started\n", .ExitCode = -1, .TimedOut = true}))
      << "the output's end is not the command's";
}

TEST(ProcessCell, ABackgroundChildHoldingThePipeDoesNotHoldTheCommand) {
  base::fs::TempDir ws;
  ProcessCell cell(ws.path());
  ExecResult r = run(cell, "sleep 30 & echo $!");
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_FALSE(r.TimedOut);
  pid_t child = pid_t(std::stol(r.Output));
  // Signal 0 delivers nothing and only tests that the process exists.
  EXPECT_EQ(kill(child, 0), 0) << "returned while the child still runs: a command that ends by itself keeps its children";
  kill(child, SIGKILL);
  EXPECT_TRUE(waitGone(child));
}

TEST(ProcessCell, CancellationAndStartFailures) {
  base::fs::TempDir ws;
  ProcessCell cell(ws.path());
  auto [ctx, cancel] = base::WithCancel(kCtx);
  std::thread canceller([&, cancel = cancel] {
    // Cancelling waits for the file, so the command is running and has already printed.
    if (waitFile(ws.Path("started"))) cancel();
  });
  auto r = cell.Exec(ctx, ExecRequest{.Command = "echo lost; touch started; sleep 30"});
  // Joined before the assertion, which may return early: destroying a joinable thread ends the
  // program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrCanceled));

  ProcessCell nowhere(ws.Path("missing"));
  auto missing = nowhere.Exec(kCtx, ExecRequest{.Command = "true"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "chdir " + ws.Path("missing") + ": no such file or directory");
}

TEST(ProcessCell, TheGuardStopsTheWholeCommand) {
  base::fs::TempDir ws;
  ProcessCell cell(ws.path(), false, WorkspaceLimits{.MaxBytes = 1 << 20});
  // A background writer and a foreground one; the pids go to files first.
  ExecResult r = run(cell,
                     "echo $$ > shell.pid; "
                     "(while :; do head -c 65536 /dev/zero >> bg; sleep 0.05; done) & echo $! > bg.pid; "
                     "while :; do head -c 65536 /dev/zero >> fg; sleep 0.05; done");
  EXPECT_THAT(r.Output, testing::EndsWith("\n[stopped by the host: the workspace is over its 1.0 MiB limit]"));
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_FALSE(r.TimedOut);
  auto bg = base::fs::ReadFile(ws.Path("bg.pid"));
  ASSERT_TRUE(bg);
  EXPECT_TRUE(waitGone(pid_t(std::stol(*bg)))) << "the background writer was ended with the group";

  // The workspace already exceeds MaxFiles when the command starts, and the expected message names
  // 150, not 100: the entries already there set the bound, and the first new file passes it.
  ProcessCell counted(ws.path(), false, WorkspaceLimits{.MaxFiles = 100});
  ASSERT_TRUE(base::fs::RemoveAll(ws.Path("fg")));
  ASSERT_TRUE(base::fs::RemoveAll(ws.Path("bg")));
  ASSERT_TRUE(base::fs::MkdirAll(ws.Path("many")));
  for (int i = 0; i < 147; ++i) ASSERT_TRUE(base::fs::WriteAtomic(ws.Path("many/f" + std::to_string(i)), ""));
  // 150 entries: many, its 147 files, shell.pid and bg.pid.
  ExecResult grown = run(counted, "i=0; while :; do i=$((i+1)); touch n$i; sleep 0.1; done");
  EXPECT_EQ(grown.Output, "\n[stopped by the host: the workspace holds more than 150 files and folders]");
  EXPECT_EQ(grown.ExitCode, -1);
  EXPECT_TRUE(base::fs::Exists(ws.Path("many/f146"))) << "what was there stays";
}

}  // namespace
}  // namespace agent

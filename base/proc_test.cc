#include "base/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"

namespace base::proc {
namespace {

Command sh(std::string script) { return Command{.path = "/bin/sh", .args = {"-c", std::move(script)}}; }

// Blocks until the process `pid` (not necessarily our child) has ended.
bool waitGone(pid_t pid) {
  int fd = int(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int rc = poll(&p, 1, 30'000);
  close(fd);
  return rc == 1;
}

// No child of ours with this pid is left unreaped.
bool reaped(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST(Run, CapturesStdoutOrBothStreamsInOrder) {
  RunResult out = proc::Run(Background(), sh("echo out; echo err >&2; echo more"));
  ASSERT_TRUE(out.ok()) << out.err->message();
  EXPECT_EQ(out.output, "out\nmore\n");
  EXPECT_EQ(out.status.code, 0);

  Command combined = sh("echo a; echo b >&2; echo c; echo d >&2");
  combined.output = Output::kCombined;
  RunResult both = proc::Run(Background(), combined);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both.output, "a\nb\nc\nd\n");

  // More than a pipe holds, in both directions at once.
  Command cat{.path = "cat", .input = Input::kBytes, .stdinBytes = std::string(1 << 20, 'z')};
  RunResult echoed = proc::Run(Background(), cat);
  ASSERT_TRUE(echoed.ok()) << echoed.err->message();
  EXPECT_EQ(echoed.output, cat.stdinBytes);
  // Standard error apart, into a descriptor of the caller's.
  Command apart = sh("echo out; echo err >&2");
  apart.errorFd = ::memfd_create("stderr", MFD_CLOEXEC);
  ASSERT_GE(apart.errorFd, 0);
  RunResult split = proc::Run(Background(), apart);
  ASSERT_TRUE(split.ok());
  EXPECT_EQ(split.output, "out\n");
  char buf[16] = {};
  EXPECT_EQ(::pread(apart.errorFd, buf, sizeof buf, 0), 4);
  EXPECT_EQ(std::string(buf), "err\n");
  ::close(apart.errorFd);

  RunResult empty = proc::Run(Background(), Command{.path = "cat"});
  ASSERT_TRUE(empty.ok()) << "standard input is /dev/null unless given";
  EXPECT_EQ(empty.output, "");
}

TEST(Run, FailuresKeepTheGatheredOutput) {
  fs::TempDir tmp;
  ASSERT_TRUE(fs::WriteAtomic(tmp.Path("noexec"), "#!/bin/sh\n", 0644));
  struct Case {
    Command cmd;
    std::string err;
    std::string output;
    int code;
  };
  for (const Case& c : std::vector<Case>{
           {sh("echo partial; exit 3"), "exit status 3", "partial\n", 3},
           {sh("echo before; kill -9 $$"), "signal: killed", "before\n", -1},
           {sh("kill -TERM $$"), "signal: terminated", "", -1},
           {Command{.path = "/nonexistent/prog"}, "fork/exec /nonexistent/prog: no such file or directory", "", -1},
           {Command{.path = tmp.Path("noexec")}, "fork/exec " + tmp.Path("noexec") + ": permission denied", "", -1},
           {Command{.path = "no-such-program-tembra"},
            "exec: \"no-such-program-tembra\": executable file not found in $PATH", "", -1},
           {Command{.path = "/bin/true", .dir = "/nonexistent"}, "chdir /nonexistent: no such file or directory", "",
            -1},
       }) {
    RunResult r = proc::Run(Background(), c.cmd);
    ASSERT_FALSE(r.ok()) << c.err;
    EXPECT_EQ(r.err->message(), c.err);
    EXPECT_EQ(r.output, c.output) << c.err;
    EXPECT_EQ(r.status.code, c.code) << c.err;
  }
  EXPECT_TRUE(proc::Run(Background(), Command{.path = "no-such-program-tembra"}).err->is(ErrNotFound));
  auto [done, cancel] = WithCancel(Background());
  cancel();
  RunResult never = proc::Run(done, sh("echo started"));
  ASSERT_FALSE(never.ok());
  EXPECT_TRUE(never.err->is(ErrCanceled));
  EXPECT_EQ(never.output, "") << "nothing starts under an ended context";
}

TEST(Run, ContextEndKillsTheWholeGroup) {
  // The context ends once the background sleep has started, however slow the shell is to
  // get there on a busy machine.
  fs::TempDir tmp;
  const std::string started = tmp.Path("started");
  auto [ctx, cancel] = WithCancel(Background());
  std::thread ender([&, cancel = cancel] {
    for (int i = 0; i < 6000 && !fs::ReadFile(started).has_value(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  RunResult r = proc::Run(ctx, sh("sleep 100 & echo $!; : > '" + started + "'; sleep 100"));
  ender.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err->is(ErrCanceled)) << r.err->message();
  EXPECT_EQ(r.status.signal, SIGKILL);
  ASSERT_FALSE(r.output.empty());
  pid_t grandchild = pid_t(std::atoi(r.output.c_str()));
  ASSERT_GT(grandchild, 1);
  EXPECT_TRUE(waitGone(grandchild)) << "the background sleep outlived its group";
}

TEST(Run, EnvironmentAndFolder) {
  fs::TempDir tmp;
  Command replaced = sh("echo \"$A $B [$HOME]\"; pwd");
  replaced.env = std::vector<std::string>{"A=1", "HOME=/root"};
  replaced.extraEnv = {"B=2", "A=3", "HOME="};
  replaced.dir = tmp.path();
  RunResult r = proc::Run(Background(), replaced);
  ASSERT_TRUE(r.ok()) << r.err->message();
  char real[4096];
  ASSERT_NE(realpath(tmp.path().c_str(), real), nullptr);
  EXPECT_EQ(r.output, "3 2 []\n" + std::string(real) + "\n");

  Command inherited = sh("echo \"$PATH|$TEMBRA_EXTRA\"");
  inherited.extraEnv = {"TEMBRA_EXTRA=x"};
  RunResult i = proc::Run(Background(), inherited);
  ASSERT_TRUE(i.ok());
  EXPECT_EQ(i.output, std::string(std::getenv("PATH")) + "|x\n");
}

TEST(Start, WaitKillAndOutput) {
  auto p = Start(Command{.path = "sleep", .args = {"100"}, .output = Output::kNull});
  ASSERT_TRUE(p) << p.error().message();
  pid_t pid = (*p)->pid();
  EXPECT_EQ(getpgid(pid), pid) << "its own process group";
  ASSERT_TRUE((*p)->Kill(SIGTERM));
  ExitStatus s = (*p)->Wait();
  EXPECT_EQ(s.signal, SIGTERM);
  EXPECT_EQ(s.Err()->message(), "signal: terminated");
  EXPECT_EQ((*p)->Wait().signal, SIGTERM) << "a second Wait answers the same";
  EXPECT_FALSE((*p)->Kill());
  EXPECT_TRUE(reaped(pid));

  auto talker = Start(sh("echo hi; exit 4"));
  ASSERT_TRUE(talker);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = read((*talker)->outputFd(), buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  EXPECT_EQ(got, "hi\n");
  EXPECT_EQ((*talker)->Wait().code, 4);

  auto dropped = Start(Command{.path = "sleep", .args = {"100"}});
  ASSERT_TRUE(dropped);
  pid_t droppedPid = (*dropped)->pid();
  dropped->reset();
  EXPECT_TRUE(reaped(droppedPid)) << "dropping a Process kills and reaps it";
  EXPECT_FALSE(Start(Command{.path = "/nonexistent/prog"}));
}

TEST(Start, SignalReachesTheChildAlone) {
  // The shell starts a sleeper in its group, prints its pid and waits for it.
  auto p = Start(sh("sleep 100 & echo $!; wait"));
  ASSERT_TRUE(p) << p.error().message();
  std::string line;
  char c;
  while (read((*p)->outputFd(), &c, 1) == 1 && c != '\n') line += c;
  pid_t sleeper = pid_t(std::stol(line));
  ASSERT_TRUE((*p)->Signal(SIGKILL));
  EXPECT_EQ((*p)->Wait().signal, SIGKILL);
  EXPECT_EQ(kill(sleeper, 0), 0) << "the sleeper was not signalled";
  EXPECT_EQ(getpgid(sleeper), (*p)->pid());
  EXPECT_FALSE((*p)->Signal(SIGKILL)) << "reaped";
  kill(sleeper, SIGKILL);
  EXPECT_TRUE(waitGone(sleeper));
}

TEST(Start, WaitOutputReadsToTheEndOrCutsAfterTheDelay) {
  Command both = sh("echo a; echo b >&2; exit 5");
  both.output = Output::kCombined;
  auto whole = Start(both);
  ASSERT_TRUE(whole);
  std::string got;
  Process::OutputWait w = (*whole)->WaitOutput([&](std::string_view b) { got += b; }, kSecond * 2);
  EXPECT_EQ(got, "a\nb\n");
  EXPECT_EQ(w.status.code, 5);
  EXPECT_FALSE(w.outputCut);
  EXPECT_EQ((*whole)->outputFd(), -1);

  // A background child holds the pipe long after the shell ended: reading stops after the
  // delay with what the shell printed.
  auto p = Start(sh("sleep 100 & echo $!; echo done"));
  ASSERT_TRUE(p);
  got.clear();
  w = (*p)->WaitOutput([&](std::string_view b) { got += b; }, kMillisecond * 200);
  EXPECT_TRUE(w.outputCut);
  EXPECT_EQ(w.status.code, 0);
  ASSERT_THAT(got, testing::EndsWith("\ndone\n"));
  pid_t sleeper = pid_t(std::stol(got));
  EXPECT_EQ(kill(sleeper, 0), 0) << "the holder is left running";
  kill(sleeper, SIGKILL);
  EXPECT_TRUE(waitGone(sleeper));
}

TEST(Start, OutputToAnOpenFile) {
  fs::TempDir tmp;
  const std::string log = tmp.Path("child.log");
  ASSERT_TRUE(fs::WriteAtomic(log, "header\n", 0644));
  int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Command cmd = sh("echo out; echo err >&2");
  cmd.output = Output::kFile;
  cmd.outputFd = fd;
  auto p = Start(cmd);
  close(fd);  // the child keeps its own
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ((*p)->outputFd(), -1);
  EXPECT_EQ((*p)->Wait().code, 0);
  EXPECT_EQ(*fs::ReadFile(log), "header\nout\nerr\n");

  cmd.outputFd = -1;
  EXPECT_FALSE(Start(cmd)) << "no descriptor to write to";
}

TEST(Start, InputPipeEndsWhenClosed) {
  auto p = Start(Command{.path = "cat", .input = Input::kPipe});
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_GE((*p)->inputFd(), 0);
  ASSERT_EQ(write((*p)->inputFd(), "hi\n", 3), 3);
  (*p)->CloseInput();
  (*p)->CloseInput();
  EXPECT_EQ((*p)->inputFd(), -1);
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = read((*p)->outputFd(), buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  EXPECT_EQ(got, "hi\n");
  EXPECT_EQ((*p)->Wait().code, 0);

  // Run feeds nothing: the child sees the end of its input at once.
  RunResult r = proc::Run(Background(), Command{.path = "cat", .input = Input::kPipe});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.output, "");
}

TEST(StartReleased, TheChildRunsOnInItsOwnGroup) {
  auto pid = StartReleased(Command{.path = "sleep", .args = {"100"}, .output = Output::kStdout,
                                   .parentDeathSignal = SIGKILL});
  ASSERT_TRUE(pid) << pid.error().message();
  EXPECT_EQ(getpgid(*pid), *pid);
  EXPECT_EQ(kill(*pid, 0), 0);
  ASSERT_EQ(kill(*pid, SIGKILL), 0);
  EXPECT_TRUE(waitGone(*pid));
  EXPECT_FALSE(StartReleased(Command{.path = "/nonexistent/prog"}));
}

// A process that keeps its own files private still hands the user's mask to the programs
// it lets go; its helpers work under its own mask, and a command may name one.
TEST(StartReleased, TheUsersFileMaskGoesToTheProgramsItLetsGo) {
  fs::TempDir tmp;
  const mode_t before = ::umask(022);
  fs::NarrowFileMask(077);
  ASSERT_EQ(fs::UserFileMask(), std::optional<mode_t>(022));
  RunResult helper = proc::Run(Background(), sh("umask"));
  RunResult named = proc::Run(Background(), Command{.path = "/bin/sh", .args = {"-c", "umask"}, .fileMask = 027});
  auto released = StartReleased(sh("umask > " + tmp.Path("mask")));
  const mode_t own = fs::FileMask();
  ::umask(before);
  EXPECT_EQ(own, 077u);
  EXPECT_EQ(helper.output, "0077\n");
  EXPECT_EQ(named.output, "0027\n");
  ASSERT_TRUE(released) << released.error().message();
  ASSERT_TRUE(waitGone(*released));
  EXPECT_EQ(fs::ReadFile(tmp.Path("mask")).value_or(""), "0022\n");
}

// The child starts in this process's memory with every signal blocked, so what it must not
// keep: the blocked mask, or a SIGPIPE this process ignores. Ignored signals otherwise stay
// ignored, as across fork and exec; a caught one is the program's default again.
TEST(Run, TheChildStartsWithDefaultSignalsAndIgnoresWhatThisProcessIgnores) {
  struct sigaction caught {}, ign {}, oldUsr1 {}, oldUsr2 {}, oldPipe {};
  caught.sa_handler = [](int) {};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGUSR1, &caught, &oldUsr1), 0);
  ASSERT_EQ(sigaction(SIGUSR2, &ign, &oldUsr2), 0);
  ASSERT_EQ(sigaction(SIGPIPE, &ign, &oldPipe), 0);
  RunResult r = proc::Run(Background(), Command{.path = "cat", .args = {"/proc/self/status"}});
  sigaction(SIGUSR1, &oldUsr1, nullptr);
  sigaction(SIGUSR2, &oldUsr2, nullptr);
  sigaction(SIGPIPE, &oldPipe, nullptr);
  ASSERT_TRUE(r.ok()) << r.err->message();
  auto mask = [&](const std::string& key) {
    size_t at = r.output.find(key + ":\t");
    return at == std::string::npos ? ~0ULL : std::stoull(r.output.substr(at + key.size() + 2, 16), nullptr, 16);
  };
  auto bit = [](int sig) { return 1ULL << (sig - 1); };
  EXPECT_EQ(mask("SigBlk"), 0u) << r.output;
  EXPECT_EQ(mask("SigIgn") & (bit(SIGUSR1) | bit(SIGUSR2) | bit(SIGPIPE)), bit(SIGUSR2)) << r.output;
}

// Children started from many threads at once each get their own arguments, descriptors
// and status, while this process goes on using its memory.
TEST(Start, ChildrenStartedFromManyThreadsAtOnceKeepTheirOwnWork) {
  constexpr int kThreads = 6, kEach = 15;
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kEach; i++) {
        std::vector<std::string> noise(64, std::string(100, char('a' + i % 26)));  // allocations meanwhile
        const std::string want = std::to_string(t) + "-" + std::to_string(i);
        RunResult r = proc::Run(Background(), sh("echo " + want + "; exit " + std::to_string(i % 4)));
        if (r.output != want + "\n" || r.status.code != i % 4) wrong[t]++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_THAT(wrong, testing::Each(0));
}

TEST(StartDeathTest, ChildDiesWithItsParent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test's child runs this body afresh, so both sides name the file after the
  // test process's pid: its own in the parent, its parent's in the child.
  auto pidFile = [](pid_t testPid) { return "/tmp/tembra-pdeath-" + std::to_string(testPid); };
  auto startAndExit = [&] {
    auto p = Start(Command{.path = "sleep", .args = {"100"}, .output = Output::kNull, .parentDeathSignal = SIGKILL});
    if (!p || !fs::WriteAtomic(pidFile(getppid()), std::to_string((*p)->pid()))) std::_Exit(1);
    std::_Exit(0);  // no destructor: the child must die of its parent's end alone
  };
  EXPECT_EXIT(startAndExit(), ::testing::ExitedWithCode(0), "");
  auto text = fs::ReadFile(pidFile(getpid()));
  ASSERT_TRUE(text) << text.error().message();
  (void)fs::Remove(pidFile(getpid()));
  EXPECT_TRUE(waitGone(pid_t(std::atoi(text->c_str()))));
}

}  // namespace
}  // namespace base::proc

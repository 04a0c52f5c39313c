#include "client/system/childproc.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"

namespace client {
namespace {

// Blocks until the process `pid` (not necessarily our child) has ended.
bool waitGone(pid_t pid) {
  int fd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int rc = ::poll(&p, 1, 30'000);
  ::close(fd);
  return rc == 1;
}

// The status file's line that begins with `key`, without the key.
std::string statusLine(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return line.substr(key.size());
  }
  return "";
}

base::proc::Command sleeper() {
  return base::proc::Command{.path = "sleep", .args = {"300"}, .output = base::proc::Output::kNull};
}

TEST(ChildProc, AttachEngineAcceptsOnlyTiedChildren) {
  auto none = attachEngine(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "attachEngine: process not started");

  auto tied = startTied(sleeper());
  ASSERT_TRUE(tied) << tied.error().message();
  EXPECT_TRUE(attachEngine(tied->get()));

  auto plain = base::proc::Start(sleeper());
  ASSERT_TRUE(plain);
  auto untied = attachEngine(plain->get());
  ASSERT_FALSE(untied);
  EXPECT_NE(untied.error().message().find("not started tied"), std::string::npos) << untied.error().message();
}

// The tie must not follow the thread that asked for the child: engines are started from
// request threads that end long before the engine should.
TEST(ChildProc, TiedChildOutlivesTheThreadThatStartedIt) {
  std::unique_ptr<base::proc::Process> tied, control;
  pid_t tid = 0;
  std::thread starter([&] {
    tid = pid_t(::syscall(SYS_gettid));
    auto t = startTied(sleeper());
    ASSERT_TRUE(t) << t.error().message();
    tied = std::move(*t);
    base::proc::Command c = sleeper();
    c.parentDeathSignal = SIGKILL;
    auto p = base::proc::Start(c);  // forked on this thread: dies with it
    ASSERT_TRUE(p);
    control = std::move(*p);
  });
  starter.join();
  ASSERT_TRUE(tied && control);
  EXPECT_EQ(control->Wait().signal, SIGKILL);
  // The control's death shows that the thread's end has been handled; the tied child is
  // neither dead nor about to be.
  EXPECT_FALSE(base::fs::Exists("/proc/self/task/" + std::to_string(tid)));
  EXPECT_EQ(statusLine(tied->pid(), "State:").find('Z'), std::string::npos);
  EXPECT_EQ(statusLine(tied->pid(), "ShdPnd:\t"), "0000000000000000");
  EXPECT_EQ(statusLine(tied->pid(), "SigPnd:\t"), "0000000000000000");
}

TEST(ChildProc, KillTreeEndsTheChildAndWhatItStarted) {
  auto p = base::proc::Start(base::proc::Command{.path = "/bin/sh", .args = {"-c", "sleep 300 & echo $!; wait"}});
  ASSERT_TRUE(p);
  std::string line;
  char c;
  while (::read((*p)->outputFd(), &c, 1) == 1 && c != '\n') line += c;
  pid_t grandchild = pid_t(std::atoi(line.c_str()));
  ASSERT_GT(grandchild, 1);
  killTree((*p)->pid());
  EXPECT_EQ((*p)->Wait().signal, SIGKILL);
  EXPECT_TRUE(waitGone(grandchild));

  killTree(0);  // ignored, or this test would not go on
  killTree(-1);
}

TEST(ChildProc, IsNodeAgentLooksAtTheProgramName) {
  base::fs::TempDir tmp;
  const std::string agent = tmp.Path("GarNock-x");
  ASSERT_EQ(std::system(("cp /bin/sleep " + agent).c_str()), 0);
  auto p = base::proc::Start(base::proc::Command{.path = agent, .args = {"300"}, .output = base::proc::Output::kNull});
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(isNodeAgent((*p)->pid()));

  auto other = base::proc::Start(sleeper());
  ASSERT_TRUE(other);
  EXPECT_FALSE(isNodeAgent((*other)->pid()));

  pid_t gone = (*other)->pid();
  other->reset();  // killed and reaped: the id names no process now
  EXPECT_FALSE(isNodeAgent(gone));
  EXPECT_FALSE(isNodeAgent(0));
  EXPECT_FALSE(isNodeAgent(-5));
}

}  // namespace
}  // namespace client

// Running the built `tembramesh-core` from the tests: short runs that collect what it
// printed, and long runs that serve, whose desktop-mode lines tell when they are ready.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/http/server.h"
#include "base/proc.h"

namespace coretest {

// A home of its own for each run, so no test reads or writes the user's folders.
inline std::vector<std::string> isolatedEnv(const base::fs::TempDir& home) {
  return {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home.Path("config")};
}

struct Outcome {
  std::string out;  // standard output and error, interleaved
  int code;
};

inline Outcome runCore(const base::fs::TempDir& home, std::vector<std::string> args) {
  base::proc::Command cmd{.path = CORE_PATH, .args = std::move(args)};
  cmd.extraEnv = isolatedEnv(home);
  cmd.output = base::proc::Output::kCombined;
  auto r = base::proc::Run(base::Background(), cmd);
  return {r.output, r.status.code};
}

// A serving core; its standard output is read line by line.
class Core {
 public:
  Core(const base::fs::TempDir& home, std::vector<std::string> args) {
    base::proc::Command cmd{.path = CORE_PATH, .args = std::move(args)};
    cmd.extraEnv = isolatedEnv(home);
    cmd.input = base::proc::Input::kPipe;
    cmd.output = base::proc::Output::kStdout;
    auto p = base::proc::Start(cmd);
    if (p) proc = std::move(*p);
  }

  // The next line without its line end; empty at the end of the output.
  std::string Line() {
    std::string line;
    char c;
    while (::read(proc->outputFd(), &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return line;
  }

  std::unique_ptr<base::proc::Process> proc;
};

// A port that was free a moment ago.
// A port that the core under test can listen on. It comes from below the kernel's
// ephemeral range, so no server of a parallel test that listens on port 0 can be handed it
// between this check and the core's own bind; the random start keeps parallel tests apart.
inline int freePort() {
  static std::mt19937 pick(std::random_device{}());
  constexpr int kFirst = 20000, kCount = 12000;  // below 32768, where Linux starts handing out ports
  for (int tries = 0; tries < 200; ++tries) {
    const int port = kFirst + int(pick() % kCount);
    base::http::Server probe([](base::http::ResponseWriter&, base::http::Request&) {});
    if (!probe.Listen("127.0.0.1:" + std::to_string(port))) continue;
    (void)probe.Shutdown(base::Duration());
    return port;
  }
  return 0;
}

// Blocks until the process `pid` (not necessarily our child) has ended.
inline bool waitGone(pid_t pid) {
  int fd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int rc = ::poll(&p, 1, 30'000);
  ::close(fd);
  return rc == 1;
}

}  // namespace coretest

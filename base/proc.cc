#include "base/proc.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/errno_text.h"
#include "base/fs.h"
#include "base/strconv.h"

extern char** environ;

namespace base::proc {
namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// What a child that failed before exec reports through its error pipe.
struct ChildFailure {
  int stage;  // kStageChdir, kStageExec or kStageNamespace
  int errnum;
};
constexpr int kStageChdir = 1;
constexpr int kStageExec = 2;
constexpr int kStageNamespace = 3;

// Called through syscall(2): the C library's header of this version lacks C linkage for C++.
int pidfdOpen(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }

struct Spawned {
  pid_t pid = -1;
  int outFd = -1;  // read end of the captured output, or -1
  int inFd = -1;   // write end of the child's standard input (Input::kPipe), or -1
};

std::vector<std::string> buildEnv(const Command& cmd) {
  std::vector<std::string> env;
  if (cmd.env) {
    env = *cmd.env;
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; e++) env.emplace_back(*e);
  }
  for (const std::string& kv : cmd.extraEnv) {
    std::string_view key = std::string_view(kv).substr(0, kv.find('='));
    std::erase_if(env, [&](const std::string& e) {
      return e.size() > key.size() && e.compare(0, key.size(), key) == 0 && e[key.size()] == '=';
    });
    env.push_back(kv);
  }
  return env;
}

ExitStatus statusOf(int wstatus) {
  ExitStatus s;
  if (WIFEXITED(wstatus)) {
    s.code = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    s.signal = WTERMSIG(wstatus);
    s.coreDumped = WCOREDUMP(wstatus);
  }
  return s;
}

ExitStatus reap(pid_t pid) {
  int wstatus = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &wstatus, 0);
    if (r == pid) return statusOf(wstatus);
    if (r < 0 && errno == EINTR) continue;
    return ExitStatus{};  // already reaped elsewhere (SIGCHLD ignored): status unknown
  }
}

Result<int> openStdin(const Command& cmd) {
  switch (cmd.input) {
    case Input::kInherit:
    case Input::kPipe:  // made by spawn, which keeps the writing end
      return -1;
    case Input::kNull: {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) return Errorf("open /dev/null: {}", ErrnoText(errno));
      return fd;
    }
    case Input::kBytes: {
      // A memory file rather than a pipe: no writer to keep fed, no SIGPIPE when the child
      // does not read it all.
      int fd = ::memfd_create("stdin", MFD_CLOEXEC);
      if (fd < 0) return Errorf("memfd_create: {}", ErrnoText(errno));
      std::string_view rest = cmd.stdinBytes;
      while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          int err = errno;
          ::close(fd);
          return Errorf("write stdin: {}", ErrnoText(err));
        }
        rest.remove_prefix(size_t(n));
      }
      ::lseek(fd, 0, SEEK_SET);
      return fd;
    }
  }
  return -1;
}

// The kernel's own form of a signal action (x86-64), for the raw calls of the child.
struct kernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

// The child's code runs in this process's memory and on its starting thread's thread-local
// state, on a stack the sanitizers never saw begin. Instrumented, it would take fake frames
// from that thread's stack allocator and never hand them back, and poison shadow memory of
// a stack that is unmapped afterwards, so that later, unrelated frames read as used after
// return. It is left uninstrumented, and calls only the C library, which is too.
#if defined(__clang__)
#define CHILD_CODE __attribute__((no_sanitize("address", "undefined")))
#else
#define CHILD_CODE __attribute__((no_sanitize_address, no_sanitize_undefined))
#endif

// Reports the failed stage and errno to the parent and ends the child without running any
// exit handler of this process's.
[[noreturn]] CHILD_CODE void childFail(int errPipe, int stage) {
  ChildFailure f{stage, errno};
  ::syscall(SYS_write, errPipe, &f, sizeof f);
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// In the child between its start and exec. It shares this process's memory (see spawn), so
// only plain system calls: no allocation, no lock, no library state, nothing a sanitizer's
// interceptor could hold; errno is the starting thread's, which is stopped meanwhile.
[[noreturn]] CHILD_CODE void childExec(const char* path, char* const* argv, char* const* envp, const char* dir,
                                       int in, int out, int err, int errPipe, int deathSignal, pid_t parent,
                                       bool newSession, int fileMask, const int* namespaces, size_t nNamespaces) {
  // Every caught signal back to its default before the mask (all blocked by spawn) is
  // lifted, so that no handler of this process runs on its memory; SIGPIPE to its default
  // even when ignored. Ignored signals stay ignored, as across a fork and exec.
  for (int sig = 1; sig < 65; sig++) {
    kernelSigaction sa{};
    if (::syscall(SYS_rt_sigaction, sig, nullptr, &sa, sizeof sa.mask) != 0) continue;
    if (sig != SIGPIPE && (sa.handler == SIG_DFL || sa.handler == SIG_IGN)) continue;
    kernelSigaction dfl{};
    dfl.handler = SIG_DFL;
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  }
  uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  if (!newSession || ::setsid() < 0) ::setpgid(0, 0);
  // The child has its own copy of the mask (no CLONE_FS), so this one stays as it is.
  if (fileMask >= 0) ::umask(mode_t(fileMask));
  if (deathSignal != 0) {
    ::syscall(SYS_prctl, PR_SET_PDEATHSIG, deathSignal, 0, 0, 0);
    if (::getppid() != parent) {  // the parent ended before the request took hold
      // Not raise(): the C library would aim it at the thread that started this child.
      ::kill(::getpid(), deathSignal);
      ::syscall(SYS_exit_group, 127);
    }
  }
  // Lift sources off 0..2 first so that one dup2 cannot overwrite another's source.
  int* sources[] = {&in, &out, &err};
  for (int* fd : sources) {
    if (*fd >= 0 && *fd < 3) *fd = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3);
  }
  if (in >= 0) ::dup2(in, 0);
  if (out >= 0) ::dup2(out, 1);
  if (err >= 0) ::dup2(err, 2);
  // Descriptors that some library opened without close-on-exec do not reach the child.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  for (size_t i = 0; i < nNamespaces; i++) {
    if (::setns(namespaces[i], 0) != 0) childFail(errPipe, kStageNamespace);
  }
  if (dir != nullptr && ::chdir(dir) != 0) childFail(errPipe, kStageChdir);
  ::execve(path, argv, envp);
  childFail(errPipe, kStageExec);
}

struct childArgs {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;
  int in, out, err, errPipeRead, errPipe, deathSignal;
  pid_t parent;
  bool newSession;
  int fileMask;  // -1: as this process's
  const int* namespaces;
  size_t nNamespaces;
};

CHILD_CODE int childMain(void* p) {
  const childArgs* a = static_cast<const childArgs*>(p);
  ::close(a->errPipeRead);
  childExec(a->path, a->argv, a->envp, a->dir, a->in, a->out, a->err, a->errPipe, a->deathSignal, a->parent,
            a->newSession, a->fileMask, a->namespaces, a->nNamespaces);
}

constexpr size_t kChildStack = 64 << 10;

// Starts the child as vfork does: in this process's memory, on a stack of its own, with the
// calling thread held until the child has called exec or ended. A fork would copy the page
// tables of a large process and leave every page copy-on-write behind it, which costs the
// start itself and then a fault for each page this process writes next.
pid_t startChild(childArgs& args) {
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::clone(childMain, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kChildStack);
  errno = err;
  return pid;
}

Result<Spawned> spawn(const Command& cmd, bool nonblockingOutput) {
  auto path = LookPath(cmd.path);
  if (!path) return path.error();

  std::vector<std::string> env = buildEnv(cmd);
  std::vector<char*> argv, envp;
  argv.push_back(const_cast<char*>(cmd.path.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  auto in = openStdin(cmd);
  if (!in) return in.error();
  int inFd = *in;
  int inWrite = -1;
  if (cmd.input == Input::kPipe) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return Errorf("pipe: {}", ErrnoText(errno));
    inFd = p[0];
    inWrite = p[1];
  }
  int outRead = -1, outWrite = -1, errFd = -1, devNull = -1;
  auto cleanup = [&] {
    closeFd(inWrite);
    closeFd(inFd);
    closeFd(outRead);
    closeFd(outWrite);
    closeFd(devNull);
  };
  if (cmd.output == Output::kStdout || cmd.output == Output::kNull) {
    devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0) {
      cleanup();
      return Errorf("open /dev/null: {}", ErrnoText(errno));
    }
  }
  if (cmd.output == Output::kStdout || cmd.output == Output::kCombined) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      cleanup();
      return Errorf("pipe: {}", ErrnoText(errno));
    }
    outRead = p[0];
    outWrite = p[1];
    if (nonblockingOutput) ::fcntl(outRead, F_SETFL, ::fcntl(outRead, F_GETFL) | O_NONBLOCK);
  }
  int childOut = -1;
  switch (cmd.output) {
    case Output::kStdout: childOut = outWrite; errFd = cmd.errorFd >= 0 ? cmd.errorFd : devNull; break;
    case Output::kCombined: childOut = outWrite; errFd = outWrite; break;
    case Output::kNull: childOut = devNull; errFd = devNull; break;
    case Output::kInherit: break;
    case Output::kFile:
      if (cmd.outputFd < 0) {
        cleanup();
        return Error("output file not open");
      }
      childOut = cmd.outputFd;
      errFd = cmd.outputFd;
      break;
  }

  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    cleanup();
    return Errorf("pipe: {}", ErrnoText(errno));
  }
  const char* dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();
  childArgs args{path->c_str(), argv.data(), envp.data(), dir,        inFd, childOut, errFd, errPipe[0],
                 errPipe[1],    cmd.parentDeathSignal, ::getpid(), cmd.newSession,
                 cmd.fileMask ? int(*cmd.fileMask & 0777) : -1, cmd.joinNamespaces.data(),
                 cmd.joinNamespaces.size()};
  pid_t pid = startChild(args);
  int forkErr = errno;
  ::close(errPipe[1]);
  closeFd(inFd);
  closeFd(outWrite);
  closeFd(devNull);
  if (pid < 0) {
    ::close(errPipe[0]);
    closeFd(outRead);
    closeFd(inWrite);
    return Errorf("fork/exec {}: {}", *path, ErrnoText(forkErr));
  }
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(errPipe[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(errPipe[0]);
  if (n == ssize_t(sizeof failure)) {
    reap(pid);
    closeFd(outRead);
    closeFd(inWrite);
    if (failure.stage == kStageChdir) return Errorf("chdir {}: {}", cmd.dir, ErrnoText(failure.errnum));
    if (failure.stage == kStageNamespace) return Errorf("enter namespace for {}: {}", *path, ErrnoText(failure.errnum));
    return Errorf("fork/exec {}: {}", *path, ErrnoText(failure.errnum));
  }
  return Spawned{pid, outRead, inWrite};
}

// Rings the poll loop of Run when the context ends; shared with the context's callback so
// the descriptor outlives a callback that is running while Run returns.
struct Wake {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~Wake() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<Error> ExitStatus::Err() const {
  if (code == 0) return std::nullopt;
  if (signal != 0) {
    const char* d = ::sigdescr_np(signal);
    std::string text = d != nullptr ? d : "signal " + std::to_string(signal);
    if (!text.empty()) text[0] = char(std::tolower(uint8_t(text[0])));
    if (coreDumped) text += " (core dumped)";
    return Error("signal: " + text);
  }
  if (code < 0) return Error("exit status unknown");
  return Errorf("exit status {}", code);
}

Result<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  if (!name.empty()) {
    const char* pathEnv = std::getenv("PATH");
    std::string_view dirs = pathEnv != nullptr ? pathEnv : "";
    while (!dirs.empty()) {
      size_t colon = dirs.find(':');
      std::string_view dir = dirs.substr(0, colon);
      dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
      std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + std::string(name);
      struct stat st;
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
  }
  return Wrapf(ErrNotFound, "exec: {}: {}", Quote(name), ErrNotFound.message());
}

RunResult Run(const Context& ctx, const Command& cmd) {
  RunResult res;
  if (auto err = ctx.Err()) {
    res.err = *err;
    return res;
  }
  auto wake = std::make_shared<Wake>();
  if (wake->fd < 0) {
    res.err = Errorf("eventfd: {}", ErrnoText(errno));
    return res;
  }
  auto started = spawn(cmd, /*nonblockingOutput=*/true);
  if (!started) {
    res.err = started.error();
    return res;
  }
  const pid_t pid = started->pid;
  int outFd = started->outFd;
  closeFd(started->inFd);  // Run feeds no input: the child reads its end
  // Without a pid descriptor (old kernels) the loop looks at the child every 10 ms.
  int pidFd = pidfdOpen(pid);
  DoneCallback onDone = ctx.OnDone([wake] {
    uint64_t one = 1;
    ssize_t unused = ::write(wake->fd, &one, sizeof one);
    (void)unused;
  });

  bool exited = false, killed = false;
  char buf[64 * 1024];
  auto readOutput = [&] {
    for (;;) {
      ssize_t n = ::read(outFd, buf, sizeof buf);
      if (n > 0) {
        res.output.append(buf, size_t(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      closeFd(outFd);  // end of file, or an error that ends reading alike
      return;
    }
  };
  for (;;) {
    // Output is read to its end, which a grandchild holding the pipe can delay; after a kill
    // the child's own end is enough.
    if (exited && (outFd < 0 || killed)) {
      if (outFd >= 0) readOutput();
      break;
    }
    pollfd fds[3];
    int n = 0, outIdx = -1, pidIdx = -1, wakeIdx = -1;
    if (outFd >= 0) fds[outIdx = n++] = {outFd, POLLIN, 0};
    if (!exited && pidFd >= 0) fds[pidIdx = n++] = {pidFd, POLLIN, 0};
    if (!killed) fds[wakeIdx = n++] = {wake->fd, POLLIN, 0};
    int rc = ::poll(fds, nfds_t(n), !exited && pidFd < 0 ? 10 : -1);
    if (rc < 0 && errno != EINTR) {
      // Cannot watch the child any longer: end it, and let the reaping below wait for it.
      res.err = Errorf("poll: {}", ErrnoText(errno));
      ::kill(-pid, SIGKILL);
      break;
    }
    if (rc <= 0 && pidFd >= 0) continue;
    if (wakeIdx >= 0 && fds[wakeIdx].revents != 0) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    if (outIdx >= 0 && fds[outIdx].revents != 0) readOutput();
    if (!exited && (pidFd < 0 || (pidIdx >= 0 && fds[pidIdx].revents != 0))) {
      // Looked at without reaping: the zombie keeps the process group's number reserved, so
      // a late kill of the group cannot reach a stranger.
      siginfo_t si{};
      int w = ::waitid(P_PID, id_t(pid), &si, WEXITED | WNOHANG | WNOWAIT);
      if ((w == 0 && si.si_pid == pid) || (w != 0 && errno == ECHILD)) exited = true;
    }
  }
  onDone.reset();
  closeFd(outFd);
  closeFd(pidFd);
  res.status = reap(pid);
  if (res.err) return res;
  if (killed) {
    res.err = ctx.Err().value_or(ErrCanceled);
  } else {
    res.err = res.status.Err();
  }
  return res;
}

Result<std::unique_ptr<Process>> Start(const Command& cmd) {
  auto started = spawn(cmd, /*nonblockingOutput=*/false);
  if (!started) return started.error();
  return std::unique_ptr<Process>(new Process(started->pid, started->outFd, started->inFd));
}

void Process::CloseInput() {
  std::lock_guard lock(mu_);
  if (inFd_ >= 0) ::close(inFd_);
  inFd_ = -1;
}

Result<pid_t> StartReleased(const Command& cmd) {
  Command free = cmd;
  if (free.input == Input::kPipe) free.input = Input::kNull;
  if (free.output == Output::kStdout || free.output == Output::kCombined) free.output = Output::kNull;
  free.parentDeathSignal = 0;
  if (!free.fileMask) free.fileMask = fs::UserFileMask();
  auto started = spawn(free, /*nonblockingOutput=*/false);
  if (!started) return started.error();
  const pid_t pid = started->pid;
  try {
    std::thread([pid] { reap(pid); }).detach();
  } catch (const std::system_error&) {
    // No thread for the reaping: the child still runs; it stays a zombie once it ends.
  }
  return pid;
}

ExitStatus Process::Wait() {
  {
    std::lock_guard lock(mu_);
    if (reaped_) return status_;
  }
  siginfo_t si{};
  while (::waitid(P_PID, id_t(pid_), &si, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  if (!reaped_) {
    status_ = reap(pid_);
    reaped_ = true;
  }
  return status_;
}

Result<void> Process::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (reaped_) return Error("process already finished");
  if (::kill(pid_, sig) != 0) return Errorf("kill: {}", ErrnoText(errno));
  return Ok();
}

Process::OutputWait Process::WaitOutput(const std::function<void(std::string_view)>& sink, Duration delay) {
  OutputWait res;
  if (outFd_ >= 0) {
    ::fcntl(outFd_, F_SETFL, ::fcntl(outFd_, F_GETFL) | O_NONBLOCK);
    int pidFd = pidfdOpen(pid_);
    bool exited = false;
    std::chrono::steady_clock::time_point cutAt;
    char buf[64 * 1024];
    while (outFd_ >= 0) {
      int timeoutMs = -1;
      if (exited) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(cutAt - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          res.outputCut = true;
          break;
        }
        timeoutMs = int(left.count()) + 1;
      } else if (pidFd < 0) {
        timeoutMs = 10;  // no pid descriptor (old kernels): look at the child now and then
      }
      pollfd fds[2] = {{outFd_, POLLIN, 0}, {pidFd, POLLIN, 0}};
      int rc = ::poll(fds, !exited && pidFd >= 0 ? 2 : 1, timeoutMs);
      if (rc < 0 && errno != EINTR) break;  // cannot watch the pipe: stop reading it
      if (rc > 0 && fds[0].revents != 0) {
        for (;;) {
          ssize_t n = ::read(outFd_, buf, sizeof buf);
          if (n > 0) {
            sink(std::string_view(buf, size_t(n)));
            continue;
          }
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && errno == EAGAIN) break;
          closeFd(outFd_);  // end of output, or an error that ends reading alike
          break;
        }
      }
      if (!exited && outFd_ >= 0) {
        siginfo_t si{};
        int w = ::waitid(P_PID, id_t(pid_), &si, WEXITED | WNOHANG | WNOWAIT);
        if ((w == 0 && si.si_pid == pid_) || (w != 0 && errno == ECHILD)) {
          exited = true;
          cutAt = std::chrono::steady_clock::now() + delay.chrono();
        }
      }
    }
    closeFd(outFd_);
    if (pidFd >= 0) ::close(pidFd);
  }
  res.status = Wait();
  return res;
}

Result<void> Process::Kill(int sig) {
  std::lock_guard lock(mu_);
  if (reaped_) return Error("process already finished");
  if (::kill(-pid_, sig) != 0) return Errorf("kill: {}", ErrnoText(errno));
  return Ok();
}

Process::~Process() {
  {
    std::lock_guard lock(mu_);
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }
  Wait();
  if (outFd_ >= 0) ::close(outFd_);
  CloseInput();
}

}  // namespace base::proc

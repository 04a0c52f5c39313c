#include "testing/bench_rig/bench_rig.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"

namespace benchrig {
namespace {

std::mutex mu;
std::vector<std::function<void()>> ends;  // guarded by mu
std::string folder;                       // set once by Install
int wakeFd = -1;                          // the writing end of the signal pipe

struct child {
  pid_t pid;
  pid_t group;
};

// The live children of this process: those it started and the orphans it reaps.
std::vector<child> liveChildren() {
  std::vector<child> out;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    // A process that ends while it is read fails the read (ESRCH), which a stream would
    // throw from inside the sweep; it is simply no longer a child.
    auto read = base::fs::ReadFile(std::string("/proc/") + e->d_name + "/stat");
    if (!read) continue;
    const std::string& stat = *read;
    // The command name may hold spaces and parentheses; the fields after it do not.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (ppid != self || state == 'Z' || state == 'X') continue;
    out.push_back({std::atoi(e->d_name), pgrp});
  }
  ::closedir(proc);
  return out;
}

// Kills what is left of the run's children and removes the run's folder. Killed children
// leave their own orphans to this process, so it goes on until none is alive; zombies stay
// for the exit to clear.
void sweep() {
  static std::once_flag once;
  std::call_once(once, [] {
    const pid_t ownGroup = ::getpgrp();
    for (int round = 0; round < 100; ++round) {
      auto children = liveChildren();
      if (children.empty()) break;
      for (const auto& c : children) {
        if (c.group == c.pid && c.group != ownGroup) ::kill(-c.group, SIGKILL);
        ::kill(c.pid, SIGKILL);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!folder.empty()) (void)base::fs::RemoveAll(folder);
  });
}

void onSignal(int sig) {
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(wakeFd, &b, 1);
}

std::atomic<int> frozen{0};

[[noreturn]] void freeze(int) {
  frozen.fetch_add(1);
  for (;;) ::pause();
}

// Holds every other thread of the process in a handler that never returns, so that none
// starts a child, writes a file or gives up on a killed child (and aborts) while the
// sweep runs. A thread that blocks the signal runs on.
void freezeOthers() {
  const int sig = SIGRTMIN + 4;
  struct sigaction sa {};
  sa.sa_handler = freeze;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, nullptr);
  const pid_t self = ::getpid(), me = pid_t(::syscall(SYS_gettid));
  int sent = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(tasks)) {
      const pid_t tid = std::atoi(e->d_name);
      if (tid <= 0 || tid == me) continue;
      if (::syscall(SYS_tgkill, self, tid, sig) == 0) ++sent;
    }
    ::closedir(tasks);
  }
  for (int i = 0; i < 200 && frozen.load() < sent; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

void Install() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* root = std::getenv("TMPDIR");
    std::string tmpl = std::string(root != nullptr && *root != '\0' ? root : "/tmp") + "/tembra-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("bench: mkdtemp");
      std::exit(1);
    }
    folder = tmpl;
    ::setenv("TMPDIR", folder.c_str(), 1);
    // Grandchildren whose parent ends become ours, so the sweep finds them too.
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    std::atexit(sweep);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      std::perror("bench: pipe");
      std::exit(1);
    }
    wakeFd = fds[1];
    // The sweep runs on a thread of its own rather than in the handler, which may do
    // nothing but write. The kept rigs are not destroyed here: the benchmark was using
    // them on its own thread, now held, and the sweep alone ends and removes everything.
    std::thread([in = fds[0]] {
      unsigned char sig = 0;
      while (::read(in, &sig, 1) != 1) {
      }
      freezeOthers();
      sweep();
      ::signal(sig, SIG_DFL);
      ::kill(::getpid(), sig);
      ::_exit(128 + sig);
    }).detach();
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  });
}

void AtRelease(std::function<void()> end) {
  std::lock_guard<std::mutex> lock(mu);
  ends.push_back(std::move(end));
}

void Release() {
  std::vector<std::function<void()>> todo;
  {
    std::lock_guard<std::mutex> lock(mu);
    todo.swap(ends);
  }
  for (auto it = todo.rbegin(); it != todo.rend(); ++it) (*it)();
}

}  // namespace benchrig

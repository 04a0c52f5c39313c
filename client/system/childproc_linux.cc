// Linux ties engine children to the client with a parent-death signal (SIGKILL) that the
// child asks for between fork and exec. The kernel sends it when the thread that forked
// the child ends, so every tied child is forked by one thread that lives as long as the
// process: one started on first use and never stopped.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fs.h"
#include "client/settings/brand.h"
#include "client/system/childproc.h"

namespace client {
namespace {

using StartResult = base::Result<std::unique_ptr<base::proc::Process>>;

class TiedSpawner {
 public:
  // The one spawner of the process, or the error that kept it from starting (kept, like
  // the spawner, for the life of the process).
  static base::Result<TiedSpawner*> Get() {
    static const base::Result<TiedSpawner*> spawner = []() -> base::Result<TiedSpawner*> {
      auto* s = new TiedSpawner;  // never deleted: its thread serves until the process ends
      try {
        std::thread([s] { s->serve(); }).detach();
      } catch (const std::system_error& e) {
        delete s;
        return base::Errorf("engine spawner: {}", e.what());
      }
      return s;
    }();
    return spawner;
  }

  StartResult Start(base::proc::Command cmd) {
    std::promise<StartResult> done;
    std::future<StartResult> result = done.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(Job{std::move(cmd), std::move(done)});
    }
    cv_.notify_one();
    return result.get();
  }

  bool Tied(const base::proc::Process* p) {
    std::lock_guard lock(mu_);
    return tied_.count({p, p->pid()}) > 0;
  }

 private:
  struct Job {
    base::proc::Command cmd;
    std::promise<StartResult> done;
  };

  void serve() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job.cmd.parentDeathSignal = SIGKILL;
      StartResult started = base::proc::Start(job.cmd);
      if (started) {
        std::lock_guard lock(mu_);
        // Entries of ended children stay: a few bytes each, and a new Process at the same
        // address with the same pid is not a worry worth a hook in its destructor.
        tied_.insert({started->get(), (*started)->pid()});
      }
      job.done.set_value(std::move(started));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::set<std::pair<const base::proc::Process*, pid_t>> tied_;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

}  // namespace

void hideWindow(base::proc::Command&) {}

base::Result<std::unique_ptr<base::proc::Process>> startTied(base::proc::Command cmd) {
  auto spawner = TiedSpawner::Get();
  if (!spawner) return spawner.error();
  return (*spawner)->Start(std::move(cmd));
}

base::Result<void> attachEngine(const base::proc::Process* child) {
  if (child == nullptr) return base::Error("attachEngine: process not started");
  auto spawner = TiedSpawner::Get();
  if (!spawner) return spawner.error();
  if (!(*spawner)->Tied(child)) {
    return base::Errorf("attachEngine: process {} was not started tied to the client", child->pid());
  }
  return base::Ok();
}

void killTree(pid_t pid) {
  if (pid <= 1) return;  // 0 and -1 would reach this process's group or every process
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);  // not a group leader: the process alone
}

bool isNodeAgent(pid_t pid) {
  if (pid <= 0) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string needle(kNodeAgentProgram);
  if (auto comm = base::fs::ReadFile(proc + "/comm"); comm && lower(*comm).find(needle) != std::string::npos) {
    return true;
  }
  char target[4096];
  ssize_t n = ::readlink((proc + "/exe").c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  std::string exe(target, size_t(n));
  return lower(exe.substr(exe.find_last_of('/') + 1)).find(needle) != std::string::npos;
}

void attachConsole() {}

void ownConsole() {
  // A window the page server opened runs the launcher under a terminal; each stream is
  // moved onto that terminal, and one that cannot be opened stays where it was.
  const int modes[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
  for (int fd = 0; fd < 3; ++fd) {
    const int tty = ::open("/dev/tty", modes[fd] | O_CLOEXEC);
    if (tty < 0) continue;
    if (tty == fd) {
      ::fcntl(fd, F_SETFD, 0);  // the stream must reach the tool this command starts
      continue;
    }
    ::dup2(tty, fd);
    ::close(tty);
  }
}

}  // namespace client

#include "agent/cell/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "base/errno_text.h"
#include "base/strings.h"

namespace agent {

size_t limitedBuffer::Write(std::string_view data) {
  const size_t n = data.size();
  total_ += int64_t(n);
  if (head_.size() < kHalf) {
    size_t take = std::min(kHalf - head_.size(), data.size());
    head_.append(data.substr(0, take));
    data.remove_prefix(take);
  }
  if (data.size() >= kHalf) {
    tail_.assign(data.substr(data.size() - kHalf));
  } else if (!data.empty()) {
    size_t over = tail_.size() + data.size();
    if (over > kHalf) tail_.erase(0, over - kHalf);
    tail_.append(data);
  }
  return n;
}

std::string limitedBuffer::String() const {
  int64_t cut = total_ - int64_t(head_.size()) - int64_t(tail_.size());
  std::string s = cut > 0 ? fmt::format("{}\n[... {} bytes cut ...]\n{}", head_, cut, tail_) : head_ + tail_;
  return base::ToValidUTF8Runs(s);
}

namespace {

// Rings the runner's poll when the caller's context ends; shared with the context's
// callback so the descriptor outlives a callback that runs while the runner returns.
struct wakeFd {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~wakeFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// One thread does it all, in one poll over the output, the child's pid descriptor and the
// context's wake-up, timed by the guard's next call and the time-out: a command's start
// and end cost no thread hand-over, which on a busy machine is a scheduler wait each.
base::Result<ExecResult> runCommand(const base::Context& ctx, base::proc::Command cmd, base::Duration timeout,
                                    const std::function<void(pid_t)>& onStart, const std::function<void()>& onStop,
                                    const Guard& guard) {
  using clock = std::chrono::steady_clock;
  auto wake = std::make_shared<wakeFd>();
  if (wake->fd < 0) return base::Errorf("eventfd: {}", base::ErrnoText(errno));
  if (guard) (void)guard();  // the baseline; never a reason to stop
  cmd.output = base::proc::Output::kCombined;
  auto started = base::proc::Start(cmd);
  if (!started) return started.error();
  std::unique_ptr<base::proc::Process> proc = std::move(*started);
  const pid_t pid = proc->pid();
  if (onStart) onStart(pid);

  base::DoneCallback onDone = ctx.OnDone([wake] {
    uint64_t one = 1;
    ssize_t unused = ::write(wake->fd, &one, sizeof one);
    (void)unused;
  });
  // Without a pid descriptor (old kernels) the loop looks at the child every 10 ms.
  const int pidFd = int(::syscall(SYS_pidfd_open, pid, 0));
  int outFd = proc->outputFd();  // the Process's; it closes it
  if (outFd >= 0) ::fcntl(outFd, F_SETFL, ::fcntl(outFd, F_GETFL) | O_NONBLOCK);

  enum class why { ended, cancelled, guard, timer };
  why what = why::ended;
  std::string reason;
  limitedBuffer buf;
  const auto startedAt = clock::now();
  const bool timed = timeout > base::Duration();
  const clock::time_point deadline = timed ? startedAt + timeout.chrono() : startedAt;
  auto nextGuard = startedAt + std::chrono::seconds(1);
  bool exited = false;
  clock::time_point cutAt;  // once exited: when reading the output stops
  auto stop = [&](why w) {
    what = w;
    if (onStop) onStop();
    (void)proc->Signal(SIGKILL);  // the child is reaped only below, so this cannot miss
  };
  auto msUntil = [](clock::time_point t, clock::time_point now) {
    return int(std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count()) + 1;
  };
  char chunk[64 * 1024];
  // Output is read to its end; once the child has ended, a descendant holding the pipe gets
  // kOutputWaitDelay. Until the runner stops the command it is watched for the context's
  // end, the guard and the time-out, also while the output drains.
  for (;;) {
    auto now = clock::now();
    if (exited && (outFd < 0 || now >= cutAt)) break;
    const bool watching = what == why::ended;
    int waitMs = -1;
    auto earliest = [&](int ms) { waitMs = waitMs < 0 ? ms : std::min(waitMs, ms); };
    if (exited) earliest(std::max(0, msUntil(cutAt, now)));
    if (!exited && pidFd < 0) earliest(10);
    if (watching && guard) earliest(std::max(0, msUntil(nextGuard, now)));
    if (watching && timed) earliest(std::max(0, msUntil(deadline, now)));
    pollfd fds[3];
    int n = 0, outIdx = -1, pidIdx = -1, wakeIdx = -1;
    if (outFd >= 0) fds[outIdx = n++] = {outFd, POLLIN, 0};
    if (!exited && pidFd >= 0) fds[pidIdx = n++] = {pidFd, POLLIN, 0};
    if (watching) fds[wakeIdx = n++] = {wake->fd, POLLIN, 0};
    int rc = ::poll(fds, nfds_t(n), waitMs);
    if (rc < 0 && errno != EINTR) break;  // cannot watch any longer: the wait below ends it
    if (rc > 0 && wakeIdx >= 0 && fds[wakeIdx].revents != 0) stop(why::cancelled);
    if (rc > 0 && outIdx >= 0 && fds[outIdx].revents != 0) {
      for (;;) {
        ssize_t got = ::read(outFd, chunk, sizeof chunk);
        if (got > 0) {
          buf.Write(std::string_view(chunk, size_t(got)));
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;
        outFd = -1;  // end of output, or an error that ends reading alike
        break;
      }
    }
    if (!exited && (pidFd < 0 || (pidIdx >= 0 && fds[pidIdx].revents != 0))) {
      // Looked at without reaping: the zombie keeps the process group's number reserved,
      // so the stop hook's kill of the group cannot reach a stranger.
      siginfo_t si{};
      int w = ::waitid(P_PID, id_t(pid), &si, WEXITED | WNOHANG | WNOWAIT);
      if ((w == 0 && si.si_pid == pid) || (w != 0 && errno == ECHILD)) {
        exited = true;
        cutAt = clock::now() + kOutputWaitDelay.chrono();
      }
    }
    if (what != why::ended || (exited && outFd < 0)) continue;
    now = clock::now();
    if (guard && now >= nextGuard) {
      std::string r = guard();
      nextGuard = clock::now() + std::chrono::seconds(1);
      if (!r.empty()) {
        reason = std::move(r);
        stop(why::guard);
        continue;
      }
    }
    if (timed && now >= deadline) stop(why::timer);
  }
  const base::proc::ExitStatus status = proc->Wait();
  onDone.reset();
  if (pidFd >= 0) ::close(pidFd);

  if (what == why::cancelled) return ctx.Err().value_or(base::ErrCanceled);
  ExecResult res;
  if (what == why::guard) {
    res.Output = buf.String() + "\n[stopped by the host: " + reason + "]";
    res.ExitCode = -1;
    return res;
  }
  // A signal or an unknown status reads -1; output cut after the wait delay is no error.
  res.ExitCode = status.signal != 0 ? -1 : status.code;
  res.TimedOut = what == why::timer;
  if (res.TimedOut && res.ExitCode == 0) res.ExitCode = -1;
  res.Output = buf.String();
  return res;
}

}  // namespace agent

#include "agent/cell/runner.h"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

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

// What the runner's three tasks tell each other, under one lock.
struct events {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  base::proc::Process::OutputWait wait;
  bool cancelled = false;
  std::optional<std::string> reason;  // the guard's first reason
  bool quit = false;                  // the runner is returning: the watcher ends
};

}  // namespace

base::Result<ExecResult> runCommand(const base::Context& ctx, base::proc::Command cmd, base::Duration timeout,
                                    const std::function<void(pid_t)>& onStart, const std::function<void()>& onStop,
                                    const Guard& guard) {
  if (guard) (void)guard();  // the baseline; never a reason to stop
  cmd.output = base::proc::Output::kCombined;
  auto started = base::proc::Start(cmd);
  if (!started) return started.error();
  std::unique_ptr<base::proc::Process> proc = std::move(*started);
  if (onStart) onStart(proc->pid());

  limitedBuffer buf;  // written by the waiter alone, read after it delivered
  auto ev = std::make_shared<events>();
  std::thread waiter([&proc, &buf, ev] {
    auto w = proc->WaitOutput([&buf](std::string_view b) { buf.Write(b); }, kOutputWaitDelay);
    std::lock_guard lock(ev->mu);
    ev->wait = w;
    ev->ended = true;
    ev->cv.notify_all();
  });
  std::thread watcher;
  if (guard) {
    watcher = std::thread([ev, &guard] {
      for (;;) {
        {
          std::unique_lock lock(ev->mu);
          if (ev->cv.wait_for(lock, std::chrono::seconds(1), [&] { return ev->quit; })) return;
        }
        std::string reason = guard();
        if (!reason.empty()) {
          std::lock_guard lock(ev->mu);
          ev->reason = std::move(reason);
          ev->cv.notify_all();
          return;
        }
      }
    });
  }
  base::DoneCallback onDone = ctx.OnDone([ev] {
    std::lock_guard lock(ev->mu);
    ev->cancelled = true;
    ev->cv.notify_all();
  });

  enum class why { ended, cancelled, guard, timer };
  why what;
  std::string reason;
  base::proc::Process::OutputWait wait;
  {
    std::unique_lock lock(ev->mu);
    auto any = [&] { return ev->ended || ev->cancelled || ev->reason.has_value(); };
    if (timeout > base::Duration()) {
      ev->cv.wait_until(lock, std::chrono::steady_clock::now() + timeout.chrono(), any);
    } else {
      ev->cv.wait(lock, any);
    }
    if (ev->cancelled) {
      what = why::cancelled;
    } else if (ev->reason) {
      what = why::guard;
      reason = *ev->reason;
    } else if (ev->ended) {
      what = why::ended;
    } else {
      what = why::timer;
    }
  }
  if (what != why::ended) {
    if (onStop) onStop();
    (void)proc->Signal(SIGKILL);  // fails only when the process has already been reaped
  }
  {
    std::unique_lock lock(ev->mu);
    ev->cv.wait(lock, [&] { return ev->ended; });
    wait = ev->wait;
    ev->quit = true;
    ev->cv.notify_all();
  }
  onDone.reset();
  if (watcher.joinable()) watcher.join();
  waiter.join();

  if (what == why::cancelled) return ctx.Err().value_or(base::ErrCanceled);
  ExecResult res;
  if (what == why::guard) {
    res.Output = buf.String() + "\n[stopped by the host: " + reason + "]";
    res.ExitCode = -1;
    return res;
  }
  // A signal or an unknown status reads -1; output cut after the wait delay is no error.
  res.ExitCode = wait.status.signal != 0 ? -1 : wait.status.code;
  res.TimedOut = what == why::timer;
  if (res.TimedOut && res.ExitCode == 0) res.ExitCode = -1;
  res.Output = buf.String();
  return res;
}

}  // namespace agent

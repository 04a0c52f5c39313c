// The built `garnock` running in the background for a test, with everything it has printed
// so far (output and errors in one stream); killed when the test drops it.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/proc.h"

namespace garnocktest {

class program {
 public:
  // The node gives the llama.cpp programs it starts their passive wait itself, so the
  // program runs with the test's environment as it is.
  //
  // With a `wrapper` (a program and its arguments, such as nsenter into a namespace, that
  // ends by executing what follows it), garnock runs under it in the same process.
  program(const std::string& dir, const std::vector<std::string>& args, const std::vector<std::string>& wrapper = {}) {
    base::proc::Command cmd{.path = GARNOCK_PATH, .args = args, .output = base::proc::Output::kCombined};
    if (!wrapper.empty()) {
      cmd.path = wrapper[0];
      cmd.args.assign(wrapper.begin() + 1, wrapper.end());
      cmd.args.push_back(GARNOCK_PATH);
      cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    }
    cmd.dir = dir;
    auto p = base::proc::Start(cmd);
    if (!p) abort();
    proc_ = std::move(*p);
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(proc_->outputFd(), buf, sizeof buf);
        std::lock_guard lock(mu_);
        if (n <= 0) {
          ended_ = true;
          cv_.notify_all();
          return;
        }
        out_.append(buf, size_t(n));
        cv_.notify_all();
      }
    });
  }
  ~program() {
    (void)proc_->Kill(SIGKILL);
    (void)proc_->Wait();
    reader_.join();
  }
  program(const program&) = delete;
  program& operator=(const program&) = delete;

  // Waits until the output holds `text` (true) or the program has ended without it.
  bool await(const std::string& text) {
    std::unique_lock lock(mu_);
    // Generous, so a stuck program fails the test instead of hanging it.
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return ended_ || out_.find(text) != std::string::npos; });
    return out_.find(text) != std::string::npos;
  }
  // Waits until the output holds `text` at least `n` times (true) or the program has ended.
  bool awaitCount(const std::string& text, int n) {
    std::unique_lock lock(mu_);
    auto count = [&] {
      int k = 0;
      for (size_t at = out_.find(text); at != std::string::npos; at = out_.find(text, at + text.size())) ++k;
      return k;
    };
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return ended_ || count() >= n; });
    return count() >= n;
  }
  // The value of `key=` on the first line that holds `msg`; empty when it never came.
  std::string field(const std::string& msg, const std::string& key) {
    if (!await(msg)) return "";
    std::lock_guard lock(mu_);
    size_t at = out_.find(key + "=", out_.find(msg)) + key.size() + 1;
    return out_.substr(at, out_.find_first_of(" \n", at) - at);
  }
  // field() without the quotes the log puts around a value that holds "=" or spaces.
  std::string unquotedField(const std::string& msg, const std::string& key) {
    std::string v = field(msg, key);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
  }
  std::string output() {
    std::lock_guard lock(mu_);
    return out_;
  }
  // The exit code, once the output it printed has been read too: the pipe can still hold
  // its last lines when the exit is seen. A child that kept the pipe open is waited for a
  // few seconds only. A program that has not stopped after two minutes (a stop that hangs;
  // the slowest drain is one minute) gets its threads' stacks added to its output, for the
  // failure message, and is killed: code -1.
  int wait() {
    if (!exitsWithin(std::chrono::seconds(120))) {
      std::string stacks = threadStacks();
      {
        std::lock_guard lock(mu_);
        out_ += "\n--- still running two minutes after it was asked to stop; its threads:\n" + stacks;
      }
      (void)proc_->Kill(SIGKILL);
      (void)proc_->Wait();
      return -1;
    }
    const int code = proc_->Wait().code;
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return ended_; });
    return code;
  }
  void signal(int sig) { ::kill(proc_->pid(), sig); }
  pid_t pid() const { return proc_->pid(); }
  void kill() {
    (void)proc_->Kill(SIGKILL);
    (void)proc_->Wait();
  }

 private:
  // Every thread's stack, as gdb prints them.
  std::string threadStacks() {
    base::proc::Command gdb{.path = "gdb",
                            .args = {"-p", std::to_string(proc_->pid()), "-batch", "-ex", "thread apply all bt"},
                            .output = base::proc::Output::kCombined};
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond * 60);
    base::proc::RunResult r = base::proc::Run(ctx, gdb);
    cancel();
    return r.err ? "(gdb: " + r.err->message() + ")\n" + r.output : r.output;
  }
  // Looks without reaping, so that Wait still gets the status.
  bool exitsWithin(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      siginfo_t si{};
      if (::waitid(P_PID, id_t(proc_->pid()), &si, WEXITED | WNOHANG | WNOWAIT) != 0 || si.si_pid != 0) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::unique_ptr<base::proc::Process> proc_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool ended_ = false;
};

}  // namespace garnocktest

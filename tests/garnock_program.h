// The built `garnock` running in the background for a test, with everything it has printed
// so far (output and errors in one stream); killed when the test drops it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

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

// llama.cpp's benchmark keeps all its threads spinning: two runs at once on one machine take
// a minute where one takes a fraction of a second. A node probes with it at start-up, so the
// nodes of tests running in parallel take turns until they have printed their probe.
class probeTurn {
 public:
  void take() {
    fd_ = ::open("/tmp/tembra-test-llama-probe.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd_ >= 0) (void)::flock(fd_, LOCK_EX);
  }
  void give() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  ~probeTurn() { give(); }

 private:
  int fd_ = -1;
};

class program {
 public:
  program(const std::string& dir, const std::vector<std::string>& args) {
    if (std::find(args.begin(), args.end(), "-ref-model") != args.end()) probe_.take();
    base::proc::Command cmd{.path = GARNOCK_PATH, .args = args, .output = base::proc::Output::kCombined};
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
          probe_.give();
          ended_ = true;
          cv_.notify_all();
          return;
        }
        out_.append(buf, size_t(n));
        if (out_.find("INFO probed") != std::string::npos) probe_.give();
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
  // The value of `key=` on the first line that holds `msg`; empty when it never came.
  std::string field(const std::string& msg, const std::string& key) {
    if (!await(msg)) return "";
    std::lock_guard lock(mu_);
    size_t at = out_.find(key + "=", out_.find(msg)) + key.size() + 1;
    return out_.substr(at, out_.find_first_of(" \n", at) - at);
  }
  std::string output() {
    std::lock_guard lock(mu_);
    return out_;
  }
  int wait() { return proc_->Wait().code; }
  void signal(int sig) { ::kill(proc_->pid(), sig); }
  pid_t pid() const { return proc_->pid(); }
  void kill() {
    (void)proc_->Kill(SIGKILL);
    (void)proc_->Wait();
  }

 private:
  probeTurn probe_;
  std::unique_ptr<base::proc::Process> proc_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool ended_ = false;
};

}  // namespace garnocktest

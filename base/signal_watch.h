// Signals turned into calls on a thread of our own. The handler only writes the signal's
// number into a pipe, which is all a handler may safely do; the watcher thread reads it and
// calls `on`, where any code may run.
//
//   base::SignalWatch watch({SIGINT, SIGTERM}, [&](int sig) { cancel(); });
//
// The handlers restart interrupted system calls, so no other thread sees EINTR for them.
// One watch is current per process: a new one takes its signals over, and Stop() (or the
// destructor) puts back the handlers it found.
#pragma once

#include <signal.h>

#include <functional>
#include <thread>
#include <vector>

namespace base {

class SignalWatch {
 public:
  SignalWatch(std::vector<int> signals, std::function<void(int)> on);
  ~SignalWatch();  // Stop()
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Puts the old handlers back and ends the watcher; `on` is not called after it returns.
  void Stop();

 private:
  std::vector<int> signals_;
  std::vector<struct sigaction> old_;
  std::function<void(int)> on_;
  int pipe_[2] = {-1, -1};
  std::thread watcher_;
};

}  // namespace base

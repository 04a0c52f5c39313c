#include "base/signal_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace base {
namespace {

// The write end of the current watch's pipe; it never blocks, so a storm of signals only
// loses repeats of what the watcher has yet to read.
std::atomic<int> ringFd{-1};

void onSignal(int sig) {
  const int saved = errno;
  if (int fd = ringFd.load(); fd >= 0) {
    const char b = char(sig);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

SignalWatch::SignalWatch(std::vector<int> signals, std::function<void(int)> on)
    : signals_(std::move(signals)), on_(std::move(on)) {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) return;  // no watch: the signals keep their handlers
  ::fcntl(pipe_[1], F_SETFL, ::fcntl(pipe_[1], F_GETFL) | O_NONBLOCK);
  watcher_ = std::thread([this] {
    for (;;) {
      char b;
      const ssize_t n = ::read(pipe_[0], &b, 1);
      // A signal this very thread takes interrupts its own read; the byte is still there.
      if (n < 0 && errno == EINTR) continue;
      if (n != 1 || b == 0) return;
      on_(int(static_cast<unsigned char>(b)));
    }
  });
  ringFd.store(pipe_[1]);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  old_.resize(signals_.size());
  for (size_t i = 0; i < signals_.size(); i++) ::sigaction(signals_[i], &sa, &old_[i]);
}

SignalWatch::~SignalWatch() { Stop(); }

void SignalWatch::Stop() {
  if (pipe_[1] < 0) return;
  for (size_t i = 0; i < signals_.size(); i++) ::sigaction(signals_[i], &old_[i], nullptr);
  int expected = pipe_[1];
  ringFd.compare_exchange_strong(expected, -1);
  // A zero byte ends the watcher after whatever the handler wrote before it.
  const char b = 0;
  while (::write(pipe_[1], &b, 1) < 0 && errno == EINTR) {
  }
  if (watcher_.joinable()) watcher_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
  pipe_[0] = pipe_[1] = -1;
}

}  // namespace base

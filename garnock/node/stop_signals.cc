#include "garnock/node/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

namespace garnock {
namespace {

// The write end of the current watcher's pipe; the handler only writes the signal's
// number there, which is all a signal handler may safely do.
std::atomic<int> signalFd{-1};

void onSignal(int sig) {
  char b = char(sig);
  if (int fd = signalFd.load(); fd >= 0) (void)!::write(fd, &b, 1);
}

}  // namespace

stopSignals::stopSignals(const base::Context& parent) {
  std::tie(ctx_, cancel_) = base::WithCancel(parent);
  if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
  signalFd.store(pipe_[1]);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  ::sigaction(SIGINT, &sa, &oldInt_);
  ::sigaction(SIGTERM, &sa, &oldTerm_);
  watcher_ = std::thread([this] {
    char b;
    while (::read(pipe_[0], &b, 1) == 1) {
      if (b == 0) return;
      if (b == SIGTERM) quick_.store(true);
      cancel_();
    }
  });
}

stopSignals::~stopSignals() {
  if (pipe_[1] < 0) return;
  ::sigaction(SIGINT, &oldInt_, nullptr);
  ::sigaction(SIGTERM, &oldTerm_, nullptr);
  signalFd.store(-1);
  char b = 0;
  (void)!::write(pipe_[1], &b, 1);
  if (watcher_.joinable()) watcher_.join();
  ::close(pipe_[0]);
  ::close(pipe_[1]);
  cancel_();
}

}  // namespace garnock

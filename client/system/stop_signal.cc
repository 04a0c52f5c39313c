#include "client/system/stop_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <tuple>

namespace client {
namespace {

// The write end of the pipe the handler rings; one stop signal per process is watched.
std::atomic<int> ringFd{-1};

void onSignal(int) {
  int saved = errno;
  int fd = ringFd.load();
  if (fd >= 0) {
    char b = 1;
    ssize_t unused = ::write(fd, &b, 1);
    (void)unused;
  }
  errno = saved;
}

}  // namespace

StopSignal::StopSignal() {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;  // no watch: the signals keep their default action
  // The reading end blocks; only the handler's end must never block.
  ::fcntl(pipe_[0], F_SETFL, ::fcntl(pipe_[0], F_GETFL) & ~O_NONBLOCK);
  watcher_ = std::thread([this] {
    char b;
    ssize_t n;
    while ((n = ::read(pipe_[0], &b, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1) cancel_();
  });
  ringFd.store(pipe_[1]);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

StopSignal::~StopSignal() { Stop(); }

void StopSignal::Stop() {
  if (stopped_) return;
  stopped_ = true;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGINT, &dfl, nullptr);
  ::sigaction(SIGTERM, &dfl, nullptr);
  ringFd.store(-1);
  if (pipe_[1] >= 0) ::close(pipe_[1]);  // the watcher reads the end and returns
  if (watcher_.joinable()) watcher_.join();
  if (pipe_[0] >= 0) ::close(pipe_[0]);
  cancel_();
}

}  // namespace client

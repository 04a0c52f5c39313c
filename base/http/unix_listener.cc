/*
 * Accepts connections on a socket file, with a second descriptor, an eventfd, that serves to end
 * the wait. Accept polls both without a time limit; Close sets closed_ and makes the eventfd
 * readable. Nothing reads it back, so a waiting Accept and later ones return ErrListenerClosed.
 * Both descriptors stay open until the destructor, so Close cannot pull one from under a running
 * Accept.
 */
#include "base/http/unix_listener.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/errno_text.h"

namespace base::http {

namespace {

Result<sockaddr_un> addressOf(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Leaves one byte for the terminating zero: where sun_path has 108 bytes, as on Linux, the
  // longest path taken is 107.
  if (path.empty() || path.size() >= sizeof a.sun_path) return Errorf("unix socket path too long: {}", path);
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

class unixListener : public Listener {
 public:
  unixListener(int fd, int wake, std::string path) : fd_(fd), wake_(wake), path_(std::move(path)) {}
  ~unixListener() override {
    ::close(fd_);
    ::close(wake_);
  }

  Result<Accepted> Accept() override {
    for (;;) {
      if (closed_) return ErrListenerClosed;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Errorf("accept unix {}: {}", path_, ErrnoText(errno));
      }
      if (closed_ || (fds[1].revents & POLLIN)) return ErrListenerClosed;
      if (!(fds[0].revents & POLLIN)) continue;
      // The listening socket is non-blocking, so a client that left between poll and accept4 leads
      // to another wait, not to a blocked call that the eventfd could not end.
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        return Errorf("accept unix {}: {}", path_, ErrnoText(errno));
      }
      return Accepted{c, "@"};
    }
  }

  Result<void> Close() override {
    if (closed_.exchange(true)) return Ok();
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    ::shutdown(fd_, SHUT_RDWR);
    return Ok();
  }

  std::string Addr() const override { return "unix:" + path_; }

 private:
  int fd_, wake_;
  std::string path_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::shared_ptr<Listener>> ListenUnix(const std::string& path) {
  auto a = addressOf(path);
  if (!a) return a.error();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Errorf("listen unix {}: {}", path, ErrnoText(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*a), sizeof *a) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Kept for the message, because close may change errno.
    const int e = errno;
    ::close(fd);
    return Errorf("listen unix {}: {}", path, ErrnoText(e));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int e = errno;
    ::close(fd);
    return Errorf("listen unix {}: {}", path, ErrnoText(e));
  }
  return std::shared_ptr<Listener>(std::make_shared<unixListener>(fd, wake, path));
}

}  // namespace base::http

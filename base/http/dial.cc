/*
 * Opens client TCP sockets in a way that lets a pending connect be cut short. The address is split
 * and resolved, then the results are tried in order with a non-blocking connect, polled together
 * with an eventfd that the context's end makes readable. The first address to connect wins: its
 * socket is made blocking again and passes to the caller, while sockets that fail are closed here.
 */
#include "base/http/dial.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace base::http {

// Splits at the last colon, so "[::1]:80" gives "::1" and "80". ":80" passes with an empty host;
// "host:" returns false, though both outputs have been written by then.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

Result<int> DialTCP(const Context& ctx, std::string_view address, Duration timeout, Duration keepAlive) {
  std::string host, port;
  if (!SplitHostPort(address, host, port)) return Errorf("dial tcp {}: missing port in address", address);
  if (ctx.Done()) return Errorf("dial tcp {}: {}", address, ctx.Err()->message());

  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0) return Errorf("dial tcp {}: lookup {}: {}", address, host, gai_strerror(gai));

  // Nothing reads this back, so once signalled it stays readable and also ends the wait for each
  // later address.
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  DoneCallback onDone = ctx.OnDone([wake] {
    uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  });
  // One deadline shared by all the addresses, not one each; it is ignored unless timeout is above
  // zero.
  auto deadline = std::chrono::steady_clock::now() + timeout.chrono();
  std::string lastError = "no address";
  int result = -1;
  for (struct addrinfo* ai = res; ai != nullptr && result < 0; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      lastError = std::strerror(errno);
      continue;
    }
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno != EINPROGRESS) {
      lastError = std::strerror(errno);
      close(fd);
      continue;
    }
    if (rc != 0) {
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (timeout.nanoseconds() > 0 && left.count() <= 0) {
          lastError = "i/o timeout";
          break;
        }
        struct pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
        // The cast dropped part milliseconds, so with 2.7 ms left this waits 3, not 2, and does
        // not wake just short of the deadline.
        int n = poll(fds, 2, timeout.nanoseconds() > 0 ? int(left.count()) + 1 : -1);
        if (n < 0 && errno == EINTR) continue;
        if (fds[1].revents != 0 || ctx.Done()) {
          lastError = ctx.Err() ? ctx.Err()->message() : "canceled";
          break;
        }
        if (n > 0) {
          int err = 0;
          socklen_t len = sizeof err;
          // A refused connect also makes poll return, so only SO_ERROR tells success from failure.
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err == 0) rc = 0;
          else lastError = std::strerror(err);
          break;
        }
      }
    }
    if (rc != 0) {
      close(fd);
      continue;
    }
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (keepAlive.nanoseconds() > 0) {
      // The options take whole seconds: 2.9 s becomes 2, and 500 ms is raised to 1.
      int secs = int(std::max<int64_t>(1, keepAlive.nanoseconds() / 1'000'000'000));
      setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    result = fd;
  }
  freeaddrinfo(res);
  // Must come before the close: a later callback would write to a descriptor number that may have
  // been reused.
  onDone.reset();
  close(wake);
  if (result < 0) return Errorf("dial tcp {}: {}", address, lastError);
  return result;
}

}  // namespace base::http

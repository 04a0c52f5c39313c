// A loopback port that refuses connections for as long as the test holds it.
//
// The port is bound, never listening: a connection to it is refused, and no other socket of
// any process can be given it meanwhile. A port taken from a server on port 0 and then
// closed is not that: a parallel test's server on port 0 can be handed the same number and
// answer in its place.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace standin {

class ClosedPort {
 public:
  // Aborts when no loopback port can be bound: every test that holds one would otherwise
  // aim at port 0 and fail for a reason that is not its own.
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      std::perror("standin::ClosedPort: binding a loopback port");
      std::abort();
    }
    port_ = ntohs(sa.sin_port);
  }
  ~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClosedPort(ClosedPort&& o) noexcept : fd_(std::exchange(o.fd_, -1)), port_(o.port_) {}
  ClosedPort& operator=(ClosedPort&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
      port_ = o.port_;
    }
    return *this;
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // "http://127.0.0.1:<port>", without a closing slash.
  std::string url() const { return "http://" + addr(); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace standin

// A loopback port for a child server that a test starts on a port of its choosing.
//
// The port comes from below the kernel's ephemeral range (Linux hands out 32768 and up),
// so no server of a parallel test that listens on port 0 can be given it between this
// check and the child's own bind. Each port handed out is also claimed with a socket of
// Linux's abstract namespace that the test process holds until it ends, so no other test
// process (of this run or of another tree's, of any user) is given it too, nor a port
// derived from it (a node's engine port); the claim is no file, so none is left behind.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace standin {

constexpr int kFirstEnginePort = 21000;

// Whether a loopback port could be bound a moment ago.
inline bool PortFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// Claims `port` for the rest of this process; false when another process, or an earlier
// claim of this one, holds it. The claim goes with the process, however it ends. Where no
// socket can be made, only the bind check guards the port.
inline bool ClaimPort(int port) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // A leading NUL names the socket in the abstract namespace rather than the file system.
  const std::string name = std::string(1, '\0') + "tembra-test-port-" + std::to_string(port);
  name.copy(sa.sun_path, name.size());
  const socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open: the claim lasts as long as the process
}

// A port that was free a moment ago and is now this process's, or 0 when none of 200
// tries was.
inline int FreePort() {
  static std::mt19937 pick(std::random_device{}());
  constexpr int kFirst = 20000, kCount = 12000;
  for (int tries = 0; tries < 200; ++tries) {
    const int port = kFirst + int(pick() % kCount);
    if (PortFree(port) && ClaimPort(port)) return port;
  }
  return 0;
}

// The first of `count` consecutive ports, each free a moment ago and now this process's, or
// 0 when no such run was found: for a program that moves to the next ports when its usual
// one is taken, whose later ports no other test may be given meanwhile.
inline int FreePorts(int count) {
  static std::mt19937 pick(std::random_device{}());
  constexpr int kFirst = 20000, kCount = 12000;
  for (int tries = 0; tries < 200; ++tries) {
    const int first = kFirst + int(pick() % (kCount - count));
    int n = 0;
    // A claim taken before a later port proves busy is kept: it only keeps a port unused.
    while (n < count && PortFree(first + n) && ClaimPort(first + n)) ++n;
    if (n == count) return first;
  }
  return 0;
}

// A "-port" for a node: its engine listens 1000 above it, so both ports must be free, and
// the engine's too lies below the ephemeral range. (A node behind a relay listens on no TCP
// port of its own, but with "-port 0" every such node's engine would share port 1000.)
// 0 when no such pair was found.
inline int NodePortWithFreeEngine() {
  for (int tries = 0; tries < 50; ++tries) {
    const int engine = FreePort();
    if (engine == 0) return 0;
    if (engine >= kFirstEnginePort && PortFree(engine - 1000) && ClaimPort(engine - 1000)) return engine - 1000;
  }
  return 0;
}

}  // namespace standin

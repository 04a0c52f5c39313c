// A loopback port for a child server that a test starts on a port of its choosing.
//
// The port comes from below the kernel's ephemeral range (Linux hands out 32768 and up),
// so no server of a parallel test that listens on port 0 can be given it between this
// check and the child's own bind; the random start keeps parallel tests apart.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>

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

// A port that was free a moment ago, or 0 when none of 200 tries was.
inline int FreePort() {
  static std::mt19937 pick(std::random_device{}());
  constexpr int kFirst = 20000, kCount = 12000;
  for (int tries = 0; tries < 200; ++tries) {
    const int port = kFirst + int(pick() % kCount);
    if (PortFree(port)) return port;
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
    if (engine >= kFirstEnginePort && PortFree(engine - 1000)) return engine - 1000;
  }
  return 0;
}

}  // namespace standin

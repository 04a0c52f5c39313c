// A loopback port for a child server that a test starts on a port of its choosing.
//
// The port comes from below the kernel's ephemeral range (Linux hands out 32768 and up),
// so no server of a parallel test that listens on port 0 can be given it between this
// check and the child's own bind. Each port handed out is also claimed with a lock file
// that the test process holds until it ends, so no other test process (of this run or of
// another tree's) is given it too, nor a port derived from it (a node's engine port).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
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
// claim of this one, holds it. The lock goes with the process, however it ends. Where the
// lock folder cannot be used, only the bind check guards the port.
inline bool ClaimPort(int port) {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string d = std::string(tmp && *tmp ? tmp : "/tmp") + "/tembra-test-ports";
    if (::mkdir(d.c_str(), 01777) == 0) ::chmod(d.c_str(), 01777);  // every user's tests share it
    return d;
  }();
  const int fd = ::open((dir + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;
  // A lock belongs to its open file, so a second claim in this process fails as well.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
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

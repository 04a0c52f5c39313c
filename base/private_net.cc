#include "base/private_net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/errno_text.h"

namespace base {
namespace {

// The work below runs in a child that shares this process's memory and descriptor table
// (see inChild), so only plain system calls, as in base::proc's children; see there for
// why it is left uninstrumented.
#if defined(__clang__)
#define CHILD_CODE __attribute__((no_sanitize("address", "undefined")))
#else
#define CHILD_CODE __attribute__((no_sanitize_address, no_sanitize_undefined))
#endif

struct childResult {
  int stage = 0;  // where it failed, 0 for not at all
  int err = 0;
};

[[noreturn]] CHILD_CODE void childEnd(childResult* r, int stage) {
  r->stage = stage;
  r->err = stage == 0 ? 0 : errno;
  ::syscall(SYS_exit_group, stage == 0 ? 0 : 1);
  __builtin_unreachable();
}

CHILD_CODE bool writeAll(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t n = 0;
  while (text[n] != '\0') n++;
  const bool ok = ::write(fd, text, n) == ssize_t(n);
  ::close(fd);
  return ok;
}

struct openArgs {
  childResult r;
  char uidMap[48], gidMap[48];
  int user = -1, net = -1;
};

enum openStage { kUnshare = 1, kMaps, kLoopback, kNamespaceFiles };

CHILD_CODE int openChild(void* p) {
  auto* a = static_cast<openArgs*>(p);
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) childEnd(&a->r, kUnshare);
  // This user is itself inside, so its files and its groups' stay as they are.
  if (!writeAll("/proc/self/setgroups", "deny") || !writeAll("/proc/self/uid_map", a->uidMap) ||
      !writeAll("/proc/self/gid_map", a->gidMap)) {
    childEnd(&a->r, kMaps);
  }
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) childEnd(&a->r, kLoopback);
  ifreq ifr{};
  ifr.ifr_name[0] = 'l', ifr.ifr_name[1] = 'o';
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) childEnd(&a->r, kLoopback);
  ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) childEnd(&a->r, kLoopback);
  ::close(s);
  // The descriptor table is this process's: what the child opens stays open here, and
  // holds both namespaces after the child has gone.
  a->user = ::open("/proc/self/ns/user", O_RDONLY | O_CLOEXEC);
  a->net = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (a->user < 0 || a->net < 0) childEnd(&a->r, kNamespaceFiles);
  childEnd(&a->r, 0);
}

struct socketArgs {
  childResult r;
  int user, net;
  int fd = -1;
};

enum socketStage { kEnter = 1, kSocket };

// Entering the user namespace first gives the rights over the network namespace it owns,
// which this process has only as that namespace's creator; a multithreaded process cannot
// enter a user namespace, a child of its own can.
CHILD_CODE int socketChild(void* p) {
  auto* a = static_cast<socketArgs*>(p);
  if (::setns(a->user, CLONE_NEWUSER) != 0 || ::setns(a->net, CLONE_NEWNET) != 0) childEnd(&a->r, kEnter);
  a->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (a->fd < 0) childEnd(&a->r, kSocket);
  childEnd(&a->r, 0);
}

constexpr size_t kChildStack = 64 << 10;

// Runs `fn` in a child that shares this process's memory and descriptors but not its
// namespaces, with this thread held until it has ended; as base::proc starts its
// children, with every signal blocked in it. False when no child could be made.
bool inChild(int (*fn)(void*), void* arg) {
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return false;
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::clone(fn, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | CLONE_FILES | SIGCHLD, arg);
  const int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kChildStack);
  if (pid < 0) {
    errno = err;
    return false;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace

Result<std::shared_ptr<const PrivateNet>> PrivateNet::Open() {
  openArgs a{};  // the maps are read as text up to their first zero byte
  fmt::format_to_n(a.uidMap, sizeof a.uidMap - 1, "{0} {0} 1", ::geteuid());
  fmt::format_to_n(a.gidMap, sizeof a.gidMap - 1, "{0} {0} 1", ::getegid());
  a.uidMap[sizeof a.uidMap - 1] = a.gidMap[sizeof a.gidMap - 1] = '\0';
  if (!inChild(openChild, &a)) return Errorf("private network: {}", ErrnoText(errno));
  if (a.r.stage != 0) {
    if (a.user >= 0) ::close(a.user);
    if (a.net >= 0) ::close(a.net);
    static const char* const what[] = {"", "new namespaces", "user map", "loopback", "namespace files"};
    if (a.r.stage == kUnshare && (a.r.err == EPERM || a.r.err == EINVAL || a.r.err == ENOSPC || a.r.err == EUSERS)) {
      return Wrapf(ErrNoPrivateNet, "{} ({}: {})", ErrNoPrivateNet.message(), what[a.r.stage], ErrnoText(a.r.err));
    }
    return Errorf("private network: {}: {}", what[a.r.stage], ErrnoText(a.r.err));
  }
  return std::shared_ptr<const PrivateNet>(new PrivateNet(a.user, a.net));
}

PrivateNet::~PrivateNet() {
  ::close(user_);
  ::close(net_);
}

Result<int> PrivateNet::Dial(const std::string& address, Duration limit) const {
  const size_t colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (colon == std::string::npos || ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
    return Errorf("dial {}: not an IPv4 address and port", address);
  }
  sa.sin_port = htons(uint16_t(std::atoi(address.c_str() + colon + 1)));
  socketArgs a{.user = user_, .net = net_};
  if (!inChild(socketChild, &a)) return Errorf("dial {}: {}", address, ErrnoText(errno));
  if (a.r.stage != 0) {
    if (a.fd >= 0) ::close(a.fd);
    return Errorf("dial {}: {}: {}", address, a.r.stage == kEnter ? "enter private network" : "socket",
                  ErrnoText(a.r.err));
  }
  const int fd = a.fd;
  auto fail = [&](int e) -> Result<int> {
    ::close(fd);
    return Errorf("dial {}: {}", address, ErrnoText(e));
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) return fail(errno);
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, int(std::max<int64_t>(0, limit.nanoseconds() / 1'000'000)));
    } while (n < 0 && errno == EINTR);
    if (n == 0) return fail(ETIMEDOUT);
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) return fail(errno);
    if (soErr != 0) return fail(soErr);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace base

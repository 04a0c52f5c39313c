// Preloaded (LD_PRELOAD) into a program, it appends one line to the file named by
// NET_RECORDER_OUT for every name the program asks the resolver about and every address
// it connects or sends a datagram to, before the call itself goes on unchanged:
//
//   lookup <name> <program>
//   connect <address>:<port> <program>      (IPv4 and IPv6; "unix" and "netlink" for the
//                                            sockets that stay in this computer)
//   sendto <address>:<port> <program>
//
// Lines are written whole with one write to a file opened for appending, so the lines of
// many threads and processes do not mix. Without NET_RECORDER_OUT it records nothing.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

const char* program() {
  static char name[64] = {};
  if (name[0] == '\0') {
    int fd = ::open("/proc/self/comm", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      ssize_t n = ::read(fd, name, sizeof name - 1);
      ::close(fd);
      if (n > 0 && name[n - 1] == '\n') name[n - 1] = '\0';
    }
    if (name[0] == '\0') std::strcpy(name, "?");
  }
  return name;
}

void record(const char* what, const char* target) {
  const int saved = errno;
  if (const char* out = std::getenv("NET_RECORDER_OUT"); out != nullptr && *out != '\0') {
    char line[1200];
    int n = std::snprintf(line, sizeof line, "%s %s %s\n", what, target, program());
    if (n > 0) {
      int fd = ::open(out, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) {
        (void)!::write(fd, line, size_t(n < int(sizeof line) ? n : int(sizeof line) - 1));
        ::close(fd);
      }
    }
  }
  errno = saved;
}

void recordAddress(const char* what, const sockaddr* sa) {
  if (sa == nullptr) return;
  char text[INET6_ADDRSTRLEN + 16] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    std::snprintf(text, sizeof text, "%s:%u", ip, unsigned(ntohs(in->sin_port)));
  } else if (sa->sa_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    char ip[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, &in->sin6_addr, ip, sizeof ip);
    std::snprintf(text, sizeof text, "[%s]:%u", ip, unsigned(ntohs(in->sin6_port)));
  } else if (sa->sa_family == AF_UNIX) {
    std::strcpy(text, "unix");
  } else if (sa->sa_family == AF_NETLINK) {
    std::strcpy(text, "netlink");  // the kernel's own, as the interface list is asked
  } else {
    std::snprintf(text, sizeof text, "family-%d", int(sa->sa_family));
  }
  record(what, text);
}

}  // namespace

extern "C" {

int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  static auto real = next<int (*)(const char*, const char*, const addrinfo*, addrinfo**)>("getaddrinfo");
  if (node != nullptr) record("lookup", node);
  return real(node, service, hints, res);
}

hostent* gethostbyname(const char* name) {
  static auto real = next<hostent* (*)(const char*)>("gethostbyname");
  if (name != nullptr) record("lookup", name);
  return real(name);
}

int gethostbyname_r(const char* name, hostent* ret, char* buf, size_t len, hostent** result, int* err) {
  static auto real = next<int (*)(const char*, hostent*, char*, size_t, hostent**, int*)>("gethostbyname_r");
  if (name != nullptr) record("lookup", name);
  return real(name, ret, buf, len, result, err);
}

int connect(int fd, const sockaddr* addr, socklen_t len) {
  static auto real = next<int (*)(int, const sockaddr*, socklen_t)>("connect");
  recordAddress("connect", addr);
  return real(fd, addr, len);
}

ssize_t sendto(int fd, const void* buf, size_t n, int flags, const sockaddr* addr, socklen_t len) {
  static auto real = next<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto");
  if (addr != nullptr) recordAddress("sendto", addr);
  return real(fd, buf, n, flags, addr, len);
}

ssize_t sendmsg(int fd, const msghdr* msg, int flags) {
  static auto real = next<ssize_t (*)(int, const msghdr*, int)>("sendmsg");
  if (msg != nullptr && msg->msg_name != nullptr) recordAddress("sendto", static_cast<const sockaddr*>(msg->msg_name));
  return real(fd, msg, flags);
}

}  // extern "C"

// One running instance: the first start holds "<id>.lock" under flock for its whole life
// and listens on "<id>.sock"; a later start connects, sends its working folder and
// arguments (each ended by a zero byte) and waits for the first to close the connection.
#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/fs.h"
#include "desktop/shell/shell.h"

namespace desktop::shell {

namespace {

struct Listener {
  int fd = -1;
  std::function<void(std::vector<std::string>, std::string)> onSecond;
};

Listener* listener = nullptr;  // lives as long as the process

base::Error sysError(const std::string& what) { return base::Error(what + ": " + std::strerror(errno)); }

bool fillAddress(sockaddr_un& addr, const std::string& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  return true;
}

// Reads a hand-over to its end; a client that stops sending for long is dropped.
std::string readAll(int fd) {
  std::string data;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return {};
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return data;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > (1u << 20)) return {};
  }
}

gboolean onConnection(gint fd, GIOCondition, gpointer) {
  int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return G_SOURCE_CONTINUE;
  std::string data = readAll(c);
  ::close(c);
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t z; (z = data.find('\0', start)) != std::string::npos; start = z + 1) parts.push_back(data.substr(start, z - start));
  if (parts.empty()) return G_SOURCE_CONTINUE;
  std::string cwd = parts.front();
  parts.erase(parts.begin());
  listener->onSecond(std::move(parts), std::move(cwd));
  return G_SOURCE_CONTINUE;
}

bool handOver(const std::string& sockPath, const std::vector<std::string>& args, const std::string& cwd) {
  sockaddr_un addr;
  if (!fillAddress(addr, sockPath)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  std::string data = cwd + '\0';
  for (const auto& a : args) data += a + '\0';
  size_t off = 0;
  bool ok = true;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) { ok = false; break; }
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  if (ok) {
    // The first instance closes once it has taken the arguments.
    char b;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) > 0) (void)::read(fd, &b, 1);
  }
  ::close(fd);
  return ok;
}

}  // namespace

base::Result<Instance> ClaimSingleInstance(
    const std::string& dir, const std::string& id, const std::vector<std::string>& args, const std::string& cwd,
    std::function<void(std::vector<std::string> args, std::string cwd)> onSecond) {
  // A fresh account may lack the parents too (~/.local/share when XDG_RUNTIME_DIR is unset).
  if (auto made = base::fs::MkdirAll(dir, 0700); !made) {
    return base::Wrapf(made.error(), "single instance folder {}: {}", dir, made.error().message());
  }
  std::string lockPath = dir + "/" + id + ".lock", sockPath = dir + "/" + id + ".sock";
  int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return sysError("single instance lock " + lockPath);
  // The holder may be between taking the lock and listening, or just ending: try both ways
  // until one succeeds.
  for (int attempt = 0;; ++attempt) {
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK) return sysError("single instance lock");
    if (handOver(sockPath, args, cwd)) {
      ::close(lock);
      return Instance::kHandedOver;
    }
    if (attempt >= 200) return base::Error("single instance: the running instance does not answer");
    pollfd none{-1, 0, 0};
    poll(&none, 0, 50);  // the holder gets a moment to start listening
  }
  ::unlink(sockPath.c_str());  // left by an instance that ended without cleaning up
  sockaddr_un addr;
  if (!fillAddress(addr, sockPath)) return base::Error("single instance: socket path too long");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("single instance socket");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return sysError("single instance socket " + sockPath);
  }
  listener = new Listener{fd, std::move(onSecond)};
  g_unix_fd_add(fd, G_IO_IN, onConnection, nullptr);
  return Instance::kFirst;  // the lock descriptor stays open: the lock lasts while we run
}

}  // namespace desktop::shell

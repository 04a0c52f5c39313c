#include "client/system/folder_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/errno_text.h"
#include "base/fs.h"
#include "base/json.h"

namespace client {
namespace {

// How long a start keeps trying while only looks, not a holder, stand in its way.
constexpr int kLookRetries = 200;
constexpr auto kLookPause = std::chrono::milliseconds(5);

struct record {
  int pid = 0;
  std::string page;
  void ReadJSON(const base::json::Reader& r) {
    r.get("pid", pid);
    r.get("page", page);
  }
};

std::string lockPath(const std::string& data) { return base::fs::Join(data, std::string(kFolderLockFile)); }

int flockRetrying(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Whether some process holds the file's lock exclusively; `fd` takes no lock of its own.
bool heldExclusively(int fd) {
  if (flockRetrying(fd, LOCK_SH | LOCK_NB) == 0) {
    (void)flockRetrying(fd, LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

bool alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

FolderLock::~FolderLock() { ::close(fd_); }

base::Result<void> FolderLock::Record(const std::string& page) {
  nlohmann::ordered_json o;
  o["pid"] = int(::getpid());
  if (!page.empty()) o["page"] = page;
  const std::string text = base::json::Canonical(o) + "\n";
  // Written in place: the lock belongs to this file, so a new file renamed over it would
  // leave the lock behind. Readers take a torn record for one not yet written.
  if (::ftruncate(fd_, 0) != 0) return base::Errorf("client.lock: {}", base::ErrnoText(errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Errorf("client.lock: {}", base::ErrnoText(errno));
    done += size_t(n);
  }
  return base::Ok();
}

base::Result<std::unique_ptr<FolderLock>> HoldFolder(const std::string& data) {
  if (auto r = base::fs::MkdirAll(data, 0700); !r) return r.error();
  const std::string path = lockPath(data);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("open {}: {}", path, base::ErrnoText(errno));
  for (int i = 0;; ++i) {
    if (flockRetrying(fd, LOCK_EX | LOCK_NB) == 0) break;
    const int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return base::Errorf("lock {}: {}", path, base::ErrnoText(err));
    }
    if (heldExclusively(fd) || i == kLookRetries) {
      ::close(fd);
      return std::unique_ptr<FolderLock>();
    }
    std::this_thread::sleep_for(kLookPause);
  }
  auto lock = std::make_unique<FolderLock>(fd);
  // What a client that ended left here no longer names anyone.
  if (auto r = lock->Record(""); !r) return r.error();
  return lock;
}

std::optional<FolderHolder> FolderHolderOf(const std::string& data) {
  int fd = ::open(lockPath(data).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const bool held = heldExclusively(fd);
  std::string text;
  if (held) {
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = ::pread(fd, buf, sizeof buf, at)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) {
        text.append(buf, size_t(n));
        at += n;
      }
    }
  }
  ::close(fd);
  if (!held) return std::nullopt;
  FolderHolder out;
  record r;
  // A holder that has just taken the folder may not have replaced the last one's record
  // yet: a process that is gone names no one.
  if (base::json::Decode(text, r) && alive(r.pid)) {
    out.pid = r.pid;
    out.page = r.page;
  }
  return out;
}

}  // namespace client

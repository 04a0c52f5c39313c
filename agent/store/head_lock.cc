#include "agent/store/head_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <utility>

#include "base/time.h"

namespace agent {
namespace {

constexpr base::Duration kStaleAfter = base::kSecond * 10;
constexpr base::Duration kRetryEvery = base::kMillisecond * 5;

base::Time mtimeOf(const struct stat& st) { return base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }

base::Time now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return base::Time::Unix(ts.tv_sec, ts.tv_nsec);
}

// Deletes the lock file at `path` when it is stale and nobody holds it; true when it did
// (the caller then tries to create it again at once).
bool removeIfOrphaned(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !(now() - mtimeOf(st) > kStaleAfter)) return false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool removed = false;
  // The flock tells a dead writer from a paused one; holding it, this is the only process
  // that may delete this file, so checking that the path still names the file that was
  // opened (and that it is still old) makes the deletion safe against a racing taker.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    struct stat held{}, named{};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino && now() - mtimeOf(held) > kStaleAfter) {
      removed = ::unlink(path.c_str()) == 0;
    }
  }
  ::close(fd);  // lets go of the flock too
  return removed;
}

}  // namespace

base::Result<HeadLock> HeadLock::Take(const base::Context& ctx, const std::string& path) {
  for (;;) {
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // Only a taker checking whether this fresh file is stale can hold it now, and only
      // for a moment, so waiting here is short.
      while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
      return HeadLock(path, fd);
    }
    // Whatever made the creation fail counts as a held lock.
    if (removeIfOrphaned(path)) continue;
    if (ctx.Wait(kRetryEvery)) return *ctx.Err();
  }
}

HeadLock::HeadLock(HeadLock&& o) noexcept : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}

HeadLock& HeadLock::operator=(HeadLock&& o) noexcept {
  if (this != &o) {
    release();
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

HeadLock::~HeadLock() { release(); }

void HeadLock::release() {
  if (fd_ < 0) return;
  // Deleted before the flock goes, so a waiter that gets the flock next finds the path gone
  // or naming a newer file, never this one.
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

}  // namespace agent

#include "client/system/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/errno_text.h"

namespace client {
namespace {

// Creates the lock file with this process's id: true when this call made it, false when
// it exists already.
base::Result<bool> createLock(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return base::Errorf("open {}: {}", path, base::ErrnoText(errno));
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  std::string_view rest = pid;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the lock is held by the file's existence; its content is a courtesy
    rest.remove_prefix(size_t(n));
  }
  ::close(fd);
  return true;
}

// Whether the file was last modified more than the stale limit ago; false when it cannot
// be looked at.
bool stale(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  base::Time modified = base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return base::SystemClock().Now() - modified > kLockStaleAfter;
}

// Removes the lock file at `path` when it is still the stale one. Two waiters can both find
// one lock stale; the kernel lock on the file makes only the first remove it, and the later
// one sees that the name now belongs to a new file (a fresh holder's) and leaves it alone.
void takeOverStale(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX) == 0) {
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev && stale(path)) {
      ::unlink(path.c_str());
    }
  }
  ::close(fd);  // also drops the kernel lock
}

}  // namespace

FileLock::FileLock(std::string path) : path_(std::move(path)) {
  refresher_ = std::thread([this] { refresh(); });
}

FileLock::~FileLock() { Unlock(); }

void FileLock::refresh() {
  std::unique_lock lock(mu_);
  while (!cv_.wait_for(lock, kLockRefreshEvery.chrono(), [&] { return stopped_; })) {
    ::utimensat(AT_FDCWD, path_.c_str(), nullptr, 0);  // both times to now
  }
}

void FileLock::Unlock() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  cv_.notify_all();
  if (refresher_.joinable()) refresher_.join();
  ::unlink(path_.c_str());
}

base::Result<std::unique_ptr<FileLock>> lockFile(const base::Context& ctx, const std::string& path,
                                                 const std::function<void()>& waiting) {
  bool told = false;
  for (;;) {
    auto created = createLock(path);
    if (!created) return created.error();
    if (*created) return std::make_unique<FileLock>(path);
    if (stale(path)) {
      takeOverStale(path);
      continue;
    }
    if (!told) {
      told = true;
      if (waiting) waiting();
    }
    if (ctx.Wait(kLockRetryEvery)) return *ctx.Err();
  }
}

}  // namespace client

/*
 * Holds an exclusive flock for as long as a RecordLock lives, with the open descriptor as its only
 * state.
 */
#include "client/update/record_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_text.h"
#include "base/fs.h"
#include "client/update/update_startup.h"

namespace client {

base::Result<RecordLock> RecordLock::Take(const std::string& path) {
  if (auto ok = base::fs::MkdirAll(parentFolder(path), 0700); !ok) return ok.error();
  // The lock sits on its own file because replacing the record by rename would leave a lock on the
  // old inode.
  const std::string lockPath = path + ".lock";
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("open {}: {}", lockPath, base::ErrnoText(errno));
  int rc;
  // A signal can interrupt the wait with EINTR, which is no failure.
  do rc = ::flock(fd, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    base::Error err = base::Errorf("lock {}: {}", lockPath, base::ErrnoText(errno));
    ::close(fd);
    return err;
  }
  return RecordLock(fd);
}

RecordLock::~RecordLock() {
  if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
}

}  // namespace client

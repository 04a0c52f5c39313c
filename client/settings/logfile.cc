/*
 * Opens a log for appending, first moving an oversized one aside.
 */
#include "client/settings/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/errno_text.h"

namespace client {

base::Result<int> openLog(const std::string& path) {
  struct stat st;
  // The size is looked at only here, not while writing. A failed rename is no error: logging goes
  // on in the large file.
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kLogRollBytes) {
    (void)std::rename(path.c_str(), (path + ".1").c_str());
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("open {}: {}", path, base::ErrnoText(errno));
  return fd;
}

}  // namespace client

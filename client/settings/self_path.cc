/*
 * Finds the running program through Linux's /proc link and derives the launcher folder from it.
 */
#include "client/settings/self_path.h"

#include <unistd.h>

#include <cerrno>

#include "base/errno_text.h"
#include "base/fs.h"

namespace client {

base::Result<std::string> selfProgram() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return base::Error("readlink /proc/self/exe: " + base::ErrnoText(errno));
  return std::string(buf, size_t(n));
}

base::Result<std::string> launcherDir() {
  auto self = selfProgram();
  if (!self) return self.error();
  // "/opt/app/client" gives "/opt/app/bin"; a program directly in "/" gives "/bin".
  const size_t slash = self->find_last_of('/');
  return base::fs::Join(slash == 0 ? "/" : self->substr(0, slash), "bin");
}

}  // namespace client

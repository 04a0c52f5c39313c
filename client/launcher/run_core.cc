/*
 * Builds a C argument vector, spawns the core by its exact path without searching PATH, blocks
 * until it ends and folds the wait status into one exit code.
 */
#include "client/launcher/run_core.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace client::launcher {

base::Result<int> RunCore(const std::string& core, const std::vector<std::string>& args, const sigset_t& atDefault) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(core.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) return base::Error(std::strerror(rc));
  posix_spawnattr_setsigdefault(&attr, &atDefault);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, core.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number, so errno is not read here.
  if (rc != 0) return base::Error(std::strerror(rc));

  int status = 0;
  // An interrupted wait is no failure: the core runs on.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Error(std::strerror(errno));
  }
  // A core killed by SIGINT (2) gives 130, one killed by SIGQUIT (3) gives 131.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace client::launcher

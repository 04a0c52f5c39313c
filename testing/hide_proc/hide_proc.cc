// Preloaded (LD_PRELOAD) into a program that runs in a mount namespace it may change, as
// under `unshare -rm`: covers /proc with an empty tmpfs as the program's own code starts.
// The dynamic loader and a sanitizer runtime have read what they need of /proc by then
// (the runtime its options and its own name, before any library's constructor), so what
// the program meets is its own code's, whichever build it is. When the mount is refused
// the program never starts: exit code 125 and the reason on standard error.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

__attribute__((constructor)) void hideProc() {
  if (::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
    std::fprintf(stderr, "hide_proc: mount a tmpfs on /proc: %s\n", std::strerror(errno));
    ::_exit(125);
  }
}

}  // namespace

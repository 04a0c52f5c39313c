// For download tests: file contents whose every byte depends on its offset (so a resumed
// or shifted transfer shows), their digest, and a wait on a partial file that watches its
// folder instead of sleeping.
#pragma once

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto/hash.h"
#include "base/encoding.h"

namespace standin {

inline std::string patterned(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char((i * 131 + i / 977 + size_t(seed)) & 0xff);
  return s;
}

inline std::string digestOf(std::string_view data) { return base::HexEncode(base::crypto::SHA256(data)); }

// Blocks until the file at `path` holds at least `n` bytes; its folder must exist.
inline void awaitFileSize(const std::string& path, int64_t n) {
  int fd = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(inotify_add_watch(fd, path.substr(0, path.rfind('/')).c_str(), IN_MODIFY | IN_CREATE), 0);
  auto size = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
  };
  char events[4096];
  while (size() < n) {
    if (::read(fd, events, sizeof events) <= 0) break;
  }
  ::close(fd);
}

}  // namespace standin

// Appending a run of whole JSON lines to a ledger file opened with O_APPEND, with one write
// for all of them where the kernel takes it whole, so many lines cost one system call.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "base/errno_text.h"
#include "base/error.h"

namespace garnock {

inline base::Result<void> appendAll(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Errorf("write {}: {}", path, n < 0 ? base::ErrnoText(errno) : "short write");
    text.remove_prefix(size_t(n));
  }
  return base::Ok();
}

}  // namespace garnock

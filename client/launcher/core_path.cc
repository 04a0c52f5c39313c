#include "client/launcher/core_path.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace client::launcher {

base::Result<std::string> OwnPath() {
  constexpr const char* kSelf = "/proc/self/exe";
  // readlink does not say how long the target is, only that it filled the buffer.
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = ::readlink(kSelf, buf.data(), buf.size());
    if (n < 0) return base::Errorf("readlink {}: {}", kSelf, std::strerror(errno));
    if (size_t(n) < buf.size()) return std::string(buf.data(), size_t(n));
    buf.resize(buf.size() * 2);
  }
}

std::string CorePath(std::string_view own) {
  return (std::filesystem::path(own).parent_path().parent_path() / "tembramesh-core").string();
}

}  // namespace client::launcher

/*
 * Wraps a POSIX descriptor in an owning, movable File and hands out reader and writer functions
 * that work on it. System call failures become errors naming the operation and path. Reads may
 * come back short, and ReadFull gathers them; the writer loops until a whole piece is out.
 */
#include "artifact/file_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/errno_text.h"
#include "base/fs.h"

namespace artifact {
namespace {

base::Error pathError(std::string_view op, std::string_view path, int errnum) {
  std::string text = fmt::format("{} {}: {}", op, path, base::ErrnoText(errnum));
  if (errnum == ENOENT) return base::Error(std::move(text), base::fs::ErrNotExist);
  if (errnum == EEXIST) return base::Error(std::move(text), base::fs::ErrExist);
  return base::Error(std::move(text));
}

}  // namespace

base::Result<size_t> ReadFull(const Reader& r, char* buf, size_t n) {
  size_t got = 0;
  // A short read is not the end: pieces of 3 and 5 bytes fill a request for 8. Only a read of 0
  // stops early.
  while (got < n) {
    auto k = r(buf + got, n - got);
    if (!k) return k.error();
    if (*k == 0) break;
    got += *k;
  }
  return got;
}

base::Result<File> File::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  return File(fd, path);
}

base::Result<File> File::Create(const std::string& path, mode_t mode, bool exclusive) {
  // O_EXCL makes the existence check and the creation one step, and O_TRUNC is left out so an
  // existing file keeps its contents.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0) return pathError("open", path, errno);
  return File(fd, path);
}

// Leaves -1 behind, so the moved-from object's destructor closes nothing.
File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Reader File::reader() {
  return [this](char* buf, size_t n) -> base::Result<size_t> {
    for (;;) {
      ssize_t k = ::read(fd_, buf, n);
      if (k >= 0) return size_t(k);
      if (errno != EINTR) return pathError("read", path_, errno);
    }
  };
}

Writer File::writer() {
  return [this](std::string_view data) -> base::Result<void> {
    while (!data.empty()) {
      ssize_t k = ::write(fd_, data.data(), data.size());
      if (k < 0) {
        if (errno == EINTR) continue;
        return pathError("write", path_, errno);
      }
      data.remove_prefix(size_t(k));
    }
    return base::Ok();
  };
}

base::Result<void> File::Close() {
  if (fd_ < 0) return base::Ok();
  // Cleared before anything can fail, so neither a second Close nor the destructor closes the same
  // number again.
  int fd = std::exchange(fd_, -1);
  // A read-only descriptor has nothing to flush; EINVAL is its answer on some systems.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EBADF) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return pathError("sync", path_, e);
  }
  if (::close(fd) != 0) return pathError("close", path_, errno);
  return base::Ok();
}

}  // namespace artifact

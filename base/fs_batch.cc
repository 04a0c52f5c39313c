#include "base/fs_batch.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/encoding.h"
#include "base/errno_text.h"
#include "base/fs.h"

namespace base::fs {
namespace {

Error opError(std::string_view op, std::string_view path, int errnum) {
  std::string text = fmt::format("{} {}: {}", op, path, ErrnoText(errnum));
  if (errnum == ENOENT) return Error(std::move(text), ErrNotExist);
  return Error(std::move(text));
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void> syncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return opError("open", path, errno);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return opError("sync", path, err);
  return Ok();
}

Result<void> writeAllTo(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return opError("write", name, errno);
    }
    data.remove_prefix(size_t(n));
  }
  return Ok();
}

}  // namespace

FileBatch::FileBatch(std::string temp_prefix, mode_t mode) : prefix_(std::move(temp_prefix)), mode_(mode & 07777) {}

FileBatch::~FileBatch() { discard(0); }

void FileBatch::discard(size_t from) {
  for (size_t i = from; i < files_.size(); ++i) ::unlink(files_[i].temp.c_str());
  files_.clear();
  targets_.clear();
  folders_.clear();
}

Result<void> FileBatch::Add(const std::string& path, std::string_view data) {
  if (targets_.contains(path)) return Ok();
  const std::string dir = parentOf(path);
  if (!isDir(dir)) {
    // Each folder made here is durable only once the folder holding it is synced.
    std::string top = dir;
    while (!isDir(parentOf(top)) && parentOf(top) != top) top = parentOf(top);
    BASE_RETURN_IF_ERROR(MkdirAll(dir, 0700));
    for (std::string d = dir;; d = parentOf(d)) {
      folders_.insert(parentOf(d));
      if (d == top) break;
    }
  }
  const std::string name = path.substr(path.find_last_of('/') + 1);  // npos + 1: the whole path
  const std::string stem = Join(dir, prefix_.empty() ? "." + name + ".tmp-" : prefix_);
  for (int attempt = 0;; ++attempt) {
    unsigned char rnd[8];
    if (getrandom(rnd, sizeof rnd, 0) != ssize_t(sizeof rnd)) return Error("write temporary file: no random bytes");
    std::string temp = stem + HexEncode(std::string_view(reinterpret_cast<char*>(rnd), sizeof rnd));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode_);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 10) continue;
      return opError("open", temp, errno);
    }
    Result<void> r = writeAllTo(fd, data, temp);
    // The disk starts on the bytes now, so that Commit's syncs find them written and the
    // blocks of the whole batch land in one journal transaction. Only a hint: a file
    // system without it still gets the sync.
    if (r) (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (::close(fd) != 0 && r) r = opError("close", temp, errno);
    if (!r) {
      ::unlink(temp.c_str());
      return r.error();
    }
    files_.push_back({std::move(temp), path});
    targets_.insert(path);
    folders_.insert(dir);
    return Ok();
  }
}

Result<void> FileBatch::Commit() {
  // Every file's bytes are on disk before any of them takes its name, so a crash never
  // leaves a short file under a final name.
  for (const pending& f : files_) {
    if (auto ok = syncPath(f.temp, O_NOFOLLOW); !ok) {
      discard(0);
      return ok.error();
    }
  }
  for (size_t i = 0; i < files_.size(); ++i) {
    if (::rename(files_[i].temp.c_str(), files_[i].path.c_str()) != 0) {
      Error err = opError("rename", files_[i].path, errno);
      discard(i);
      return err;
    }
  }
  const std::set<std::string> folders = std::move(folders_);
  files_.clear();
  targets_.clear();
  folders_.clear();
  for (const std::string& dir : folders) BASE_RETURN_IF_ERROR(syncPath(dir, O_DIRECTORY));
  return Ok();
}

}  // namespace base::fs

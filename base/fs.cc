/*
 * Reads, writes, renames and removes files through Linux system calls, turning errno into errors
 * that name the operation and the path. WriteAtomic and CreateExclusive share writeTemp, which
 * puts synced bytes in a temporary file in the target's folder; they then differ in how the file
 * gets its name, by a rename that replaces or a link that refuses, and both end with syncDir. That
 * order keeps a partly written file from showing up under the final name after a crash. The only
 * state shared between calls is userMask, set by NarrowFileMask and read by UserFileMask.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/encoding.h"
#include "base/errno_text.h"

namespace base::fs {
namespace {

// The mask the process had before NarrowFileMask; -1 until then.
std::atomic<int> userMask{-1};

// "op path: reason", wrapping the sentinel that the error number stands for.
Error pathError(std::string_view op, std::string_view path, int errnum) {
  std::string text = fmt::format("{} {}: {}", op, path, ErrnoText(errnum));
  // Callers can test for these two with is(); other failures differ only in their text.
  if (errnum == ENOENT) return Error(std::move(text), ErrNotExist);
  if (errnum == EEXIST) return Error(std::move(text), ErrExist);
  return Error(std::move(text));
}

// "node.key" gives ".", "/key" gives "/" and "a/b" gives "a". A slash at 0 needs its own case
// because the part before it is empty.
std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Closes the descriptor at the end of the scope unless released.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// write may take fewer bytes than offered, so each round drops what was taken: of 10 bytes with 4
// accepted, 6 remain. A call interrupted by a signal is repeated; empty data writes nothing and
// succeeds.
Result<void> writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", name, errno);
    }
    data.remove_prefix(size_t(n));
  }
  return Ok();
}

Result<void> syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return pathError("open", dir, errno);
  FdCloser closer{fd};
  if (::fsync(fd) != 0) return pathError("sync", dir, errno);
  return Ok();
}

// Writes `data` to a new hidden file beside `path` with `mode` (as the mask leaves it) and
// syncs it. Returns the temporary file's path; on failure nothing is left behind.
Result<std::string> writeTemp(const std::string& path, std::string_view data, mode_t mode,
                              std::string_view temp_prefix = {}) {
  // The same folder means the same file system, which both rename and link need.
  const std::string dir = dirOf(path);
  const std::string prefix =
      Join(dir, temp_prefix.empty() ? "." + BaseName(path) + ".tmp-" : std::string(temp_prefix));
  for (int attempt = 0;; attempt++) {
    unsigned char rnd[8];
    if (getrandom(rnd, sizeof rnd, 0) != ssize_t(sizeof rnd)) return Error("write temporary file: no random bytes");
    std::string tmp = prefix + HexEncode(std::string_view(reinterpret_cast<char*>(rnd), sizeof rnd));
    // Created with the final mode so no wider permission exists even for a moment; the
    // file creation mask may narrow it, as it does every file of the process.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777);
    if (fd < 0) {
      // A taken name draws new random bytes. Attempts 0 to 9 may retry, so at most eleven names
      // are tried.
      if (errno == EEXIST && attempt < 10) continue;
      return pathError("open", tmp, errno);
    }
    FdCloser closer{fd};
    Result<void> r = writeAll(fd, data, tmp);
    if (r && ::fsync(fd) != 0) r = pathError("sync", tmp, errno);
    if (r) {
      // Disarms the closer before closing by hand, since a second close could hit a descriptor
      // another thread has just been given. The explicit close is there for its result: some file
      // systems report a failed write only then.
      closer.fd = -1;
      if (::close(fd) != 0) r = pathError("close", tmp, errno);
    }
    if (!r) {
      ::unlink(tmp.c_str());
      return r.error();
    }
    return tmp;
  }
}

}  // namespace

mode_t FileMask() {
  // The kernel shows the mask since Linux 4.7; before that, setting it is the only way to
  // read it, which a file made by another thread at that moment would see.
  if (auto status = ReadFile("/proc/self/status")) {
    const size_t at = status->find("\nUmask:");
    // The search text is seven characters long, so 8 also skips the tab after the colon. The
    // digits are octal: "0022" is read as 022.
    if (at != std::string::npos) return mode_t(std::strtoul(status->c_str() + at + 8, nullptr, 8) & 0777);
  }
  const mode_t m = ::umask(022);
  ::umask(m);
  return m;
}

// Clears the masked bits: 0666 under a mask of 022 gives 0644.
mode_t Masked(mode_t mode) { return mode & ~FileMask(); }

void NarrowFileMask(mode_t mask) {
  const mode_t before = ::umask(mask & 0777);
  int none = -1;
  // Stores only while the value is still -1, so a second call changes the process's mask but keeps
  // the one remembered first.
  userMask.compare_exchange_strong(none, int(before));
}

std::optional<mode_t> UserFileMask() {
  // 0 is a valid mask, hence the test for >= 0 rather than nonzero.
  if (int m = userMask.load(); m >= 0) return mode_t(m);
  return std::nullopt;
}

std::string BaseName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string Join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  // Together with the loop below, Join("a/", "/b") gives "a/b". An empty folder returns the name
  // as it is, leading slash included.
  if (out.back() != '/') out += '/';
  while (!name.empty() && name.front() == '/') name.remove_prefix(1);
  out += name;
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError("open", path, errno);
  FdCloser closer{fd};
  std::string out;
  struct stat st;
  // The size is only a hint to avoid regrowth. Files under /proc report 0, so the loop relies on
  // read returning 0 for the end.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(size_t(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("read", path, errno);
    }
    if (n == 0) return out;
    out.append(buf, size_t(n));
  }
}

Result<void> WriteAtomic(const std::string& path, std::string_view data, mode_t mode,
                         std::string_view temp_prefix) {
  auto tmp = writeTemp(path, data, mode, temp_prefix);
  if (!tmp) return tmp.error();
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    // Built before the unlink, which may overwrite errno.
    Error err = pathError("rename", path, errno);
    ::unlink(tmp->c_str());
    return err;
  }
  // The rename is durable only once the folder's entry is on disk.
  return syncDir(dirOf(path));
}

Result<void> CreateExclusive(const std::string& path, std::string_view data, mode_t mode) {
  auto tmp = writeTemp(path, data, mode);
  if (!tmp) return tmp.error();
  // link(2) puts the complete file in place atomically and refuses an existing path,
  // symbolic links included.
  int rc = ::link(tmp->c_str(), path.c_str());
  // Saved at once for the same reason. The unlink runs either way: after a successful link the
  // file has two names, and only the temporary one goes.
  int linkErr = errno;
  ::unlink(tmp->c_str());
  if (rc != 0) {
    if (linkErr == EEXIST) return Wrapf(ErrExist, "create {}: {}", path, ErrnoText(EEXIST));
    return pathError("create", path, linkErr);
  }
  return syncDir(dirOf(path));
}

Result<void> Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return pathError("rename", from, errno);
  return syncDir(dirOf(to));
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<void> MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return pathError("mkdir", path, ENOTDIR);
  }
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  size_t slash = trimmed.find_last_of('/');
  // Parents come first, by recursion: for "/x/y/" the trimmed path is "/x/y", which calls for
  // "/x", where the slash at 0 ends the descent. Missing parents get the same mode.
  if (slash != std::string::npos && slash > 0) {
    BASE_RETURN_IF_ERROR(MkdirAll(trimmed.substr(0, slash), mode));
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    int err = errno;
    // Made by someone else meanwhile.
    if (err == EEXIST && ::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return pathError("mkdir", trimmed, err);
  }
  return Ok();
}

Result<void> Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return Ok();
  int err = errno;
  // unlink reports a folder as EISDIR on Linux and as EPERM under POSIX, so both lead to rmdir.
  if (err == EISDIR || err == EPERM) {
    if (::rmdir(path.c_str()) == 0) return Ok();
    // ENOTDIR means it was no folder after all, so the error from unlink is the one to report;
    // otherwise rmdir's reason, such as a folder that is not empty, replaces it.
    if (errno != ENOTDIR) err = errno;
  }
  return pathError("remove", path, err);
}

Result<void> RemoveAll(const std::string& path) {
  struct stat st;
  // lstat does not follow symbolic links, so a link to a folder is unlinked below and its target
  // left alone.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return pathError("lstat", path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return pathError("open", path, errno);
    // Names are gathered and the stream closed before descending, so entries are not removed while
    // being read and deep trees do not hold a descriptor per level.
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    for (const auto& n : names) BASE_RETURN_IF_ERROR(RemoveAll(Join(path, n)));
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return pathError("remove", path, errno);
    return Ok();
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return pathError("remove", path, errno);
  return Ok();
}

TempDir::TempDir() {
  const char* root = std::getenv("TMPDIR");
  std::string tmpl = Join(root != nullptr && *root != '\0' ? root : "/tmp", "tembra-XXXXXX");
  // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "TempDir: mkdtemp %s: %s\n", tmpl.c_str(), ErrnoText(errno).c_str());
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() { (void)RemoveAll(path_); }

Result<void> ForEachCompleteLine(const std::string& path, const std::function<bool(std::string_view)>& line) {
  auto content = ReadFile(path);
  if (!content) {
    if (content.error().is(ErrNotExist)) return Ok();
    return content.error();
  }
  std::string_view text = *content;
  size_t end = text.rfind('\n');
  // Keeps everything up to the last line feed: "a\nb\nc" becomes "a\nb\n", and text without one
  // becomes empty. Each find in the loop is thus sure to succeed, and a blank line is passed on as
  // an empty view.
  text = end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (!line(text.substr(0, nl))) break;
    text.remove_prefix(nl + 1);
  }
  return Ok();
}

}  // namespace base::fs

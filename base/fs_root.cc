#include "base/fs_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/errno_text.h"
#include "base/fs.h"

namespace base::fs {
namespace {

std::atomic<bool> forceWalk{false};
std::atomic<bool> noOpenat2{false};  // learnt from the kernel's first ENOSYS

Error rootError(std::string_view op, std::string_view rel, int errnum) {
  if (rel.empty()) rel = ".";
  if (errnum == EXDEV) return Wrapf(ErrEscapes, "{} {}: {}", op, rel, ErrEscapes.message());
  std::string text = fmt::format("{} {}: {}", op, rel, ErrnoText(errnum));
  if (errnum == ENOENT) return Error(std::move(text), ErrNotExist);
  if (errnum == EEXIST) return Error(std::move(text), ErrExist);
  if (errnum == ELOOP) return Error(std::move(text), ErrLink);
  return Error(std::move(text));
}

// The elements of a relative path, "." and empty elements dropped; an absolute path or a
// ".." element is refused before the kernel sees it, on both roads alike.
bool splitRel(std::string_view rel, std::vector<std::string_view>& out) {
  if (!rel.empty() && rel.front() == '/') return false;
  if (rel.find('\0') != std::string_view::npos) return false;  // the kernel would see a shorter path
  while (!rel.empty()) {
    size_t slash = rel.find('/');
    std::string_view el = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (el.empty() || el == ".") continue;
    if (el == "..") return false;
    out.push_back(el);
  }
  return true;
}

std::string joinElements(const std::vector<std::string_view>& els, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) s += '/';
    s += els[i];
  }
  return s;
}

int openat2Beneath(int dirfd, const std::string& path, int flags, mode_t mode) {
  open_how how{};
  how.flags = uint64_t(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a rename somewhere on the machine raced a ".." step, and the kernel could not
  // be sure the step stayed beneath; it asks to be asked again.
  for (int raced = 0;;) {
    int fd = int(::syscall(SYS_openat2, dirfd, path.empty() ? "." : path.c_str(), &how, sizeof how));
    if (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++raced < 1000))) continue;
    return fd;
  }
}

int openatRetry(int dirfd, const char* name, int flags, mode_t mode) {
  for (;;) {
    int fd = ::openat(dirfd, name, flags, mode);
    if (fd < 0 && errno == EINTR) continue;
    return fd;
  }
}

// A folder asked for with O_NOFOLLOW that is a link fails as "not a directory"; it is the
// link that is in the way.
void linkAsLoop(int at, const std::string& name) {
  const int err = errno;
  struct stat st;
  if (err == ENOTDIR && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return;
  }
  errno = err;
}

// One element at a time, refusing every link: an intermediate element must be a real
// folder, and the last is opened with O_NOFOLLOW.
int walkOpen(int rootfd, const std::vector<std::string_view>& els, int flags, mode_t mode) {
  File cur;
  int at = rootfd;
  for (size_t i = 0; i + 1 < els.size(); ++i) {
    std::string name(els[i]);
    int fd = openatRetry(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
      linkAsLoop(at, name);
      return -1;
    }
    cur = File(fd);
    at = cur.fd();
  }
  std::string last = els.empty() ? std::string(".") : std::string(els.back());
  const int fd = openatRetry(at, last.c_str(), flags | O_NOFOLLOW, mode);
  if (fd < 0) linkAsLoop(at, last);
  return fd;
}

Result<void> removeTree(int parent, const std::string& name, const std::string& rel) {
  int fd = openatRetry(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return rootError("open", rel, errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return rootError("open", rel, err);
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int dfd = ::dirfd(d);
  std::optional<Error> first;
  for (const std::string& n : names) {
    if (::unlinkat(dfd, n.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno == EISDIR || errno == EPERM) {
      if (auto r = removeTree(dfd, n, rel + "/" + n); !r && !first) first = r.error();
      continue;
    }
    if (!first) first = rootError("remove", rel + "/" + n, errno);
  }
  ::closedir(d);
  if (first) return *first;
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return rootError("remove", rel, errno);
  return Ok();
}

}  // namespace

void ForceRootWalk(bool on) { forceWalk = on; }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

int File::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<size_t> File::ReadFull(char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd_, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Errorf("read: {}", ErrnoText(errno));
    if (r == 0) break;
    got += size_t(r);
  }
  return got;
}

Result<void> File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("write: {}", ErrnoText(errno));
    data.remove_prefix(size_t(n));
  }
  return Ok();
}

Result<struct stat> File::Stat() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Errorf("stat: {}", ErrnoText(errno));
  return st;
}

Result<void> File::Chmod(mode_t mode) {
  if (::fchmod(fd_, mode) != 0) return Errorf("chmod: {}", ErrnoText(errno));
  return Ok();
}

Result<Root> Root::Open(const std::string& dir) {
  int fd = openatRetry(AT_FDCWD, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return rootError("open", dir, errno);
  return Root(fd, dir);
}

Root& Root::operator=(Root&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    name_ = std::move(o.name_);
  }
  return *this;
}

Root::~Root() {
  if (fd_ >= 0) ::close(fd_);
}

Result<File> Root::resolve(std::string_view op, std::string_view rel, int flags, mode_t mode, bool followLast,
                           std::optional<std::string_view> shown) const {
  std::string_view name = shown.value_or(rel);
  std::vector<std::string_view> els;
  if (!splitRel(rel, els)) return rootError(op, name, EXDEV);
  flags |= O_CLOEXEC;
  if (!followLast) flags |= O_NOFOLLOW;
  if (!forceWalk && !noOpenat2) {
    int fd = openat2Beneath(fd_, joinElements(els, els.size()), flags, mode);
    if (fd >= 0) return File(fd);
    if (errno != ENOSYS) return rootError(op, name, errno);
    noOpenat2 = true;
  }
  int fd = walkOpen(fd_, els, flags, mode);
  if (fd < 0) return rootError(op, name, errno);
  return File(fd);
}

Result<Root::parent> Root::parentOf(std::string_view op, std::string_view rel) const {
  std::vector<std::string_view> els;
  if (!splitRel(rel, els)) return rootError(op, rel, EXDEV);
  if (els.empty()) return rootError(op, rel, EINVAL);
  if (els.size() == 1) return parent{File(), fd_, std::string(els.back())};
  auto dir = resolve(op, joinElements(els, els.size() - 1), O_PATH | O_DIRECTORY, 0, true, rel);
  if (!dir) return dir.error();
  int fd = dir->fd();
  return parent{std::move(*dir), fd, std::string(els.back())};
}

Result<File> Root::OpenFile(std::string_view rel, int flags, mode_t mode) const {
  return resolve("open", rel, flags, mode, (flags & O_NOFOLLOW) == 0);
}

Result<File> Root::Create(std::string_view rel, mode_t mode, bool exclusive) const {
  return resolve("create", rel, O_WRONLY | O_CREAT | (exclusive ? O_EXCL : O_TRUNC), mode, false);
}

Result<Root> Root::OpenRoot(std::string_view rel) const {
  auto f = resolve("open", rel, O_PATH | O_DIRECTORY, 0, false);
  if (!f) return f.error();
  std::string name = rel.empty() || rel == "." ? name_ : Join(name_, rel);
  return Root(f->release(), std::move(name));
}

Result<void> Root::Mkdir(std::string_view rel, mode_t mode) const {
  auto p = parentOf("mkdir", rel);
  if (!p) return p.error();
  if (::mkdirat(p->fd, p->name.c_str(), mode) != 0) return rootError("mkdir", rel, errno);
  return Ok();
}

Result<struct stat> Root::Lstat(std::string_view rel) const {
  struct stat st;
  std::vector<std::string_view> els;
  if (!splitRel(rel, els)) return rootError("lstat", rel, EXDEV);
  if (els.empty()) {
    if (::fstat(fd_, &st) != 0) return rootError("lstat", rel, errno);
    return st;
  }
  auto p = parentOf("lstat", rel);
  if (!p) return p.error();
  if (::fstatat(p->fd, p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return rootError("lstat", rel, errno);
  return st;
}

Result<std::string> Root::Readlink(std::string_view rel) const {
  auto p = parentOf("readlink", rel);
  if (!p) return p.error();
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(p->fd, p->name.c_str(), buf.data(), buf.size());
    if (n < 0) return rootError("readlink", rel, errno);
    if (size_t(n) < buf.size()) {
      buf.resize(size_t(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<void> Root::Symlink(std::string_view target, std::string_view rel) const {
  auto p = parentOf("symlink", rel);
  if (!p) return p.error();
  if (::symlinkat(std::string(target).c_str(), p->fd, p->name.c_str()) != 0) {
    return rootError("symlink", rel, errno);
  }
  return Ok();
}

Result<void> Root::Remove(std::string_view rel) const {
  auto p = parentOf("remove", rel);
  if (!p) return p.error();
  if (::unlinkat(p->fd, p->name.c_str(), 0) == 0) return Ok();
  if (errno != EISDIR && errno != EPERM) return rootError("remove", rel, errno);
  if (::unlinkat(p->fd, p->name.c_str(), AT_REMOVEDIR) != 0) return rootError("remove", rel, errno);
  return Ok();
}

Result<void> Root::RemoveAll(std::string_view rel) const {
  auto p = parentOf("remove", rel);
  if (!p) return p.error().is(ErrNotExist) ? Ok() : Result<void>(p.error());
  int pfd = p->fd;
  const char* name = p->name.c_str();
  struct stat st;
  if (::fstatat(pfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Ok() : Result<void>(rootError("remove", rel, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(pfd, name, 0) != 0 && errno != ENOENT) return rootError("remove", rel, errno);
    return Ok();
  }
  return removeTree(pfd, p->name, std::string(rel));
}

Result<std::vector<std::string>> Root::List(std::string_view rel) const {
  auto f = resolve("open", rel, O_RDONLY | O_DIRECTORY, 0, false);
  if (!f) return f.error();
  DIR* d = ::fdopendir(f->fd());
  if (d == nullptr) return rootError("open", rel, errno);
  f->release();
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return rootError("readdir", rel, err);
  std::sort(names.begin(), names.end());
  return names;
}

Result<void> Root::Chmod(std::string_view rel, mode_t mode) const {
  // An O_PATH descriptor of the entry itself, changed through its /proc name: the kernel
  // gives no chmod that refuses to follow a link otherwise.
  auto f = resolve("chmod", rel, O_PATH, 0, false);
  if (!f) return f.error();
  struct stat st;
  if (::fstat(f->fd(), &st) != 0) return rootError("chmod", rel, errno);
  if (S_ISLNK(st.st_mode)) return rootError("chmod", rel, ELOOP);
  std::string proc = "/proc/self/fd/" + std::to_string(f->fd());
  if (::chmod(proc.c_str(), mode) != 0) return rootError("chmod", rel, errno);
  return Ok();
}

Result<void> Root::SetTimes(std::string_view rel, Time atime, Time mtime) const {
  auto p = parentOf("utimes", rel);
  if (!p) return p.error();
  auto ts = [](Time t) {
    timespec s{};
    if (t.IsZero()) {
      s.tv_nsec = UTIME_OMIT;
      return s;
    }
    s.tv_sec = t.UnixSeconds();
    s.tv_nsec = t.Nanosecond();
    return s;
  };
  timespec times[2] = {ts(atime), ts(mtime)};
  if (::utimensat(p->fd, p->name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return rootError("utimes", rel, errno);
  }
  return Ok();
}

}  // namespace base::fs

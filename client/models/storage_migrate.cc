/*
 * Copies a model file into another folder, verifies the copy, and only then removes the source if
 * the caller does not keep it. The order is fixed: reject bad or identical paths, lock beside the
 * destination, compare free space, copy to a temporary name while hashing, flush, hash the written
 * file, rename without replacing, sync the folder, unlink the source. A failure at any of these
 * steps leaves the source in place. The free-space figure comes through migrationDiskFree, a
 * replaceable function shared by the whole process.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "base/context.h"
#include "base/encoding.h"
#include "base/crypto/hash.h"
#include "base/errno_text.h"
#include "base/fs.h"
#include "base/json_write.h"
#include "base/strings.h"
#include "client/models/hash_cache.h"
#include "client/models/migrate.h"
#include "client/models/storage.h"
#include "client/system/filelock.h"

namespace client {
namespace {

constexpr size_t kCopyBuffer = 1 << 20;

base::Error sysError(std::string_view op, const std::string& path, int e) {
  return base::Errorf("{} {}: {}", op, path, base::ErrnoText(e));
}

base::Error wrapped(std::string_view what, const base::Error& cause) {
  return base::Wrapf(cause, "{}: {}", what, cause.message());
}

// lexically_normal keeps a trailing separator, so "/data/models/" would still end in one; the loop
// drops it but stops at one character, so "/" stays "/". Symbolic links are not resolved here,
// that is left to canonical().
base::Result<std::string> absolute(const std::string& p) {
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(p, ec);
  if (ec) return base::Errorf("abs {}: {}", p, ec.message());
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Resolves symbolic links in the part of the path that exists and accepts a missing tail, so a
// destination not yet created can be compared. When resolving fails, the path is used as given.
std::string canonical(const std::string& p) {
  std::error_code ec;
  const std::filesystem::path c = std::filesystem::weakly_canonical(p, ec);
  return ec ? p : c.string();
}

// Writes all of `data`, across short writes.
bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    // A signal before any byte was written is no failure; the same bytes are tried again. After
    // false the caller reads errno, so keep other calls out of that path.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= size_t(w);
  }
  return true;
}

// Gives `tmp` the name `dst` unless something already has it, so a file that appeared at
// the destination while the copy ran is never overwritten.
int renameNoReplace(const std::string& tmp, const std::string& dst) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these two codes lead to the fallback. Any other, such as EEXIST for a name already taken,
  // goes back to the caller as the result.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without RENAME_NOREPLACE: a hard link also refuses an existing name.
  if (::link(tmp.c_str(), dst.c_str()) != 0) return errno;
  ::unlink(tmp.c_str());
  return 0;
}

// A rename lasts through a power cut only once the folder itself is flushed. This is best effort:
// by then the file is in place, so a folder that cannot be opened is passed over.
void syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

nlohmann::ordered_json MigrationResult::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "src_path", SrcPath);
  base::json::Put(o, "dst_path", DstPath);
  base::json::Put(o, "size_bytes", SizeBytes);
  base::json::Put(o, "sha256", SHA256);
  base::json::Put(o, "removed_src", RemovedSrc);
  return o;
}

// The reference is to one static object, so assigning through it changes the free-space check of
// every later migration in the process.
std::function<int64_t(const std::string&)>& migrationDiskFree() {
  static std::function<int64_t(const std::string&)> f = diskFreeOS;
  return f;
}

base::Result<std::string> hashFileSHA256(const std::string& path) { return fileSHA256(path); }

base::Result<MigrationResult> MigrateModelFile(const std::string& srcIn, const std::string& dstIn, bool keepSrc) {
  if (base::TrimSpace(srcIn).empty() || base::TrimSpace(dstIn).empty()) {
    return base::Error("source path and destination directory are required");
  }
  auto src = absolute(std::string(base::TrimSpace(srcIn)));
  if (!src) return src.error();
  auto dstDir = absolute(std::string(base::TrimSpace(dstIn)));
  if (!dstDir) return dstDir.error();

  // lstat does not follow links: a symbolic link fails the regular-file test below, rather than
  // having its target copied and the link removed.
  struct stat srcInfo {};
  if (::lstat(src->c_str(), &srcInfo) != 0) return wrapped("stat source", sysError("lstat", *src, errno));
  if (!S_ISREG(srcInfo.st_mode)) return base::Error("source is not a regular file");
  const int64_t size = int64_t(srcInfo.st_size);

  if (auto r = base::fs::MkdirAll(*dstDir, 0755); !r) return wrapped("mkdir destination", r.error());

  const std::string dst = base::fs::Join(*dstDir, std::filesystem::path(*src).filename().string());
  struct stat dstInfo {};
  const bool dstExists = ::lstat(dst.c_str(), &dstInfo) == 0;
  // Two tests, because paths alone miss hard links: the first catches one file reached through
  // linked folders, the second two names of one inode. Going on would end with the only copy
  // unlinked or a pointless "already exists".
  if (canonical(dst) == canonical(*src) ||
      (dstExists && dstInfo.st_dev == srcInfo.st_dev && dstInfo.st_ino == srcInfo.st_ino)) {
    return base::Error("source and destination are identical");
  }

  // Another migration of the same file would share the temporary name: take turns.
  auto lock = lockFile(base::Background(), dst + ".migrating.lock", nullptr);
  if (!lock) return wrapped("lock destination", lock.error());

  // Looked up again under the lock, since another migration may have created the file while this
  // one waited.
  if (::lstat(dst.c_str(), &dstInfo) == 0) return base::Errorf("destination {} already exists", dst);

  // A tenth on top of the size: a 10 GiB file asks for 11 GiB. A negative answer means the free
  // space is unknown, and the check is skipped.
  const int64_t need = size + size / 10;
  if (const int64_t free = migrationDiskFree()(*dstDir); free >= 0 && free < need) {
    return base::Errorf("destination has insufficient free space ({} < {} bytes)", free, need);
  }

  // Beside the final name, so the rename stays within one folder. A file left there by an
  // interrupted run is removed first.
  const std::string tmp = dst + ".migrating";
  ::unlink(tmp.c_str());

  const int in = ::open(src->c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return wrapped("open source", sysError("open", *src, errno));
  ::posix_fadvise(in, 0, 0, POSIX_FADV_SEQUENTIAL);
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return wrapped("create temp target", sysError("open", tmp, e));
  }
  // Closes only `in`, so it may be called only after `out` has been closed.
  auto fail = [&](std::string_view what, const base::Error& cause) -> base::Error {
    ::close(in);
    ::unlink(tmp.c_str());
    return wrapped(what, cause);
  };

  base::crypto::SHA256Stream sum;
  std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  int64_t copied = 0;
  std::optional<base::Error> copyErr;
  for (;;) {
    const ssize_t n = ::read(in, buf.get(), kCopyBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      copyErr = sysError("read", *src, errno);
      break;
    }
    if (n == 0) break;
    // Hashes the bytes as they were read, so the source's sum needs no second pass.
    sum.Write(std::string_view(buf.get(), size_t(n)));
    if (!writeAll(out, buf.get(), size_t(n))) {
      copyErr = sysError("write", tmp, errno);
      break;
    }
    copied += n;
  }
  // Flush and close run even after a copy error, so `out` is closed on every path. Each errno is
  // saved at once because the next call may change it; the copy error is reported first.
  const int syncErr = ::fsync(out) == 0 ? 0 : errno;
  const int closeErr = ::close(out) == 0 ? 0 : errno;
  if (copyErr) return fail("copy failed", *copyErr);
  if (syncErr != 0) return fail("sync failed", sysError("sync", tmp, syncErr));
  if (closeErr != 0) return fail("close failed", sysError("close", tmp, closeErr));
  // Catches a source that grew or shrank after the lstat at the start.
  if (copied != size) {
    ::close(in);
    ::unlink(tmp.c_str());
    return base::Errorf("size mismatch after copy ({} != {})", copied, size);
  }

  const std::string srcSum = base::HexEncode(sum.Sum());
  auto dstSum = hashFileSHA256(tmp);
  if (!dstSum) return fail("verify destination hash", dstSum.error());
  if (*dstSum != srcSum) {
    ::close(in);
    ::unlink(tmp.c_str());
    return base::Errorf("sha256 mismatch after copy ({} != {})", *dstSum, srcSum);
  }

  ::close(in);
  if (const int e = renameNoReplace(tmp, dst); e != 0) {
    ::unlink(tmp.c_str());
    return wrapped("atomic rename failed", sysError("rename", tmp, e));
  }
  syncDir(*dstDir);

  MigrationResult r{.SrcPath = *src, .DstPath = dst, .SizeBytes = copied, .SHA256 = *dstSum};
  // A source that cannot be removed does not undo the migration: the result is still a success,
  // with RemovedSrc false.
  if (!keepSrc) r.RemovedSrc = ::unlink(src->c_str()) == 0;
  (*lock)->Unlock();
  return r;
}

}  // namespace client

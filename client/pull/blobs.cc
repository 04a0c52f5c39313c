#include "client/pull/blobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/strconv.h"
#include "client/models/gguf.h"
#include "client/models/pulled.h"
#include "client/models/storage.h"

namespace client {
namespace {

std::string blobFolder(const std::string& dataDir) {
  return base::fs::Join(base::fs::Join(dataDir, "local-models"), "blobs");
}

// The 64 hex digits of an accepted digest, or "".
std::string digestHex(std::string_view d) {
  if (d.size() != 71 || !d.starts_with("sha256") || (d[6] != ':' && d[6] != '-')) return "";
  const std::string_view hex = d.substr(7);
  const bool ok = std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  return ok ? std::string(hex) : "";
}

bool regularFile(const std::string& path, int64_t* size = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (size) *size = st.st_size;
  return true;
}

base::Result<void> drain(const blobReader& read) {
  char buf[64 << 10];
  for (;;) {
    auto n = read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return base::Ok();
  }
}

constexpr std::string_view kUploadPrefix = "upload-";
// Space an upload leaves free, so that the settings and logs written beside it still fit.
constexpr int64_t kKeepFree = int64_t(64) << 20;
// How often an upload looks at the free space again: space others take shows on the way.
constexpr int64_t kSpaceCheckEvery = int64_t(8) << 20;

bool roomFor(const std::string& folder, int64_t bytes) {
  const int64_t free = diskFreeOS(folder);
  return free < 0 || bytes <= free - kKeepFree;
}

// A new upload file, locked for as long as it is open: the lock tells a cleaner that
// it is in use. One that a cleaner took between its creation and the lock is left to
// it. Where the file system has no locks, no cleaner removes anything either.
base::Result<std::pair<int, std::string>> newUpload(const std::string& folder) {
  for (int attempt = 0;; attempt++) {
    std::string tmp = base::fs::Join(folder, std::string(kUploadPrefix) + "XXXXXX");
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return base::Errorf("create {}: {}", tmp, std::strerror(errno));
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    struct stat st {};
    if (!taken && ::fstat(fd, &st) == 0 && st.st_nlink > 0) return std::pair{fd, tmp};
    ::close(fd);
    if (attempt == 100) return base::Errorf("create {}: taken by a cleaner each time", tmp);
  }
}

// Removes the upload file (while it is still locked) and closes it on every way out that
// did not rename it.
struct openUpload {
  int fd = -1;
  std::string path;
  ~openUpload() {
    if (!path.empty()) ::unlink(path.c_str());
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<std::string> blobPath(const std::string& dataDir, std::string_view digest) {
  const std::string hex = digestHex(digest);
  if (hex.empty()) return std::nullopt;
  return base::fs::Join(blobFolder(dataDir), "sha256-" + hex);
}

bool HasBlob(const std::string& dataDir, std::string_view digest) {
  auto path = blobPath(dataDir, digest);
  return path && regularFile(*path);
}

base::Result<void> PutBlob(const std::string& dataDir, std::string_view digest, int64_t size, const blobReader& read) {
  auto path = blobPath(dataDir, digest);
  if (!path) return base::Error("digest must be sha256:<64 hex>");
  if (HasBlob(dataDir, digest)) return drain(read);
  const std::string folder = blobFolder(dataDir);
  if (auto r = base::fs::MkdirAll(folder, 0700); !r) return r.error();
  if (size > 0 && !roomFor(folder, size)) return ErrNoSpace;
  auto upload = newUpload(folder);
  if (!upload) return upload.error();
  openUpload up{upload->first, upload->second};
  const int fd = up.fd;
  const std::string& tmp = up.path;

  base::crypto::SHA256Stream hash;
  char buf[256 << 10];
  std::optional<base::Error> failed;
  int64_t written = 0, checkAt = kSpaceCheckEvery;
  for (;;) {
    auto n = read(buf, sizeof buf);
    if (!n) {
      failed = n.error();
      break;
    }
    if (*n == 0) break;
    hash.Write(std::string_view(buf, *n));
    for (size_t off = 0; off < *n;) {
      ssize_t w = ::write(fd, buf + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == ENOSPC || errno == EDQUOT)) {
        failed = ErrNoSpace;
        break;
      }
      if (w <= 0) {
        failed = base::Errorf("write {}: {}", tmp, std::strerror(errno));
        break;
      }
      off += size_t(w);
    }
    if (failed) break;
    written += int64_t(*n);
    if (written >= checkAt) {
      // Others may take space meanwhile, and a body of unknown length is checked only here.
      checkAt = written + kSpaceCheckEvery;
      if (!roomFor(folder, size > written ? size - written : 0)) {
        failed = ErrNoSpace;
        break;
      }
    }
  }
  if (failed) return *failed;

  const std::string got = base::HexEncode(hash.Sum());
  if ("sha256:" + got != "sha256:" + digestHex(digest)) {
    return base::Errorf("the file's sha256 is {}, not {}", got, digest);
  }
  // Renamed before it is closed, so the lock covers it until it has its name.
  if (::rename(tmp.c_str(), path->c_str()) != 0) return base::Errorf("rename {}: {}", tmp, std::strerror(errno));
  const std::string was = std::exchange(up.path, "");
  if (::close(std::exchange(up.fd, -1)) != 0) {
    const int err = errno;
    ::unlink(path->c_str());
    return base::Errorf("close {}: {}", was, std::strerror(err));
  }
  return base::Ok();
}

void RemoveStaleUploads(const std::string& dataDir) {
  const std::string folder = blobFolder(dataDir);
  DIR* d = ::opendir(folder.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    if (!std::string_view(e->d_name).starts_with(kUploadPrefix)) continue;
    const std::string path = base::fs::Join(folder, e->d_name);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    // Unlocked: no upload holds it, so nothing will ever finish it.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(path.c_str());
    ::close(fd);
  }
  ::closedir(d);
}

base::Result<void> Import(LocalRunner& runner, std::string_view rawName, std::string_view digest) {
  if (!HasBlob(runner.Dir, digest)) return base::Errorf("没有上传过 {}", digest);
  const std::string path = *blobPath(runner.Dir, digest);
  if (auto g = readGGUF(path); !g) return base::Errorf("不是能用的 GGUF 文件：{}", g.error().message());
  const std::string name = pulledName(rawName);
  if (!recordableName(name)) {
    return base::Errorf("名字 {} 不行：用字母、数字和 . _ : / -，不超过 128 个字符", base::Quote(rawName));
  }
  const std::string taken = fmt::format("本机已经有叫 {} 的模型", name);
  if (runner.Lookup(name)) return base::Error(taken);
  int64_t size = 0;
  if (!regularFile(path, &size)) return base::Errorf("stat {}: {}", path, std::strerror(errno));
  pulledEntry entry{.Name = name, .File = path, .SHA256 = digestHex(digest), .Size = size, .From = "create",
                    .Owned = true, .At = base::SystemClock().Now()};
  {
    std::lock_guard guard(pulledMu);
    auto held = lockPulledFile(base::Background(), runner.Dir);
    if (!held) return held.error();
    std::vector<pulledEntry> entries = loadPulled(runner.Dir);
    // Checked again here: two imports to one new name must not both be recorded.
    if (std::any_of(entries.begin(), entries.end(), [&](const pulledEntry& e) { return e.Name == name; })) {
      return base::Error(taken);
    }
    entries.push_back(entry);
    if (auto r = savePulled(runner.Dir, entries); !r) return r.error();
  }
  runner.rescan();
  return base::Ok();
}

}  // namespace client

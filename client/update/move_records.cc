/*
 * Reads and writes the two hand-over records as JSON files. Both writers go through
 * writeThroughTmp, which fills and syncs a temporary file and then renames it over the record;
 * both readers go through readRecord, which turns a failed read or decode into an empty optional.
 */
#include "client/update/move_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/errno_text.h"
#include "base/fs.h"
#include "base/json.h"

namespace client {
namespace {

// The temporary file has a fixed name beside the record: each record has one writer at a
// time (the old client before it starts the successor, the successor's core after).
base::Result<void> writeThroughTmp(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  auto fail = [&](const char* what) -> base::Result<void> {
    // The error text is built before unlink, which may change errno.
    base::Error err = base::Errorf("{} {}: {}", what, tmp, base::ErrnoText(errno));
    (void)::unlink(tmp.c_str());
    return err;
  };
  // O_NOFOLLOW makes the open fail when the temporary name is a symbolic link, so the data cannot
  // land in the link's target.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("create");
  // A left-over temporary file of another mode keeps it through O_TRUNC.
  if (::fchmod(fd, 0600) != 0) {
    ::close(fd);
    return fail("chmod");
  }
  // write may take less than it was given: if 60 of 100 bytes go out, off becomes 60 and the next
  // round sends the other 40. An interrupted call is repeated from the same place.
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return fail("write");
    }
    off += size_t(n);
  }
  // Synced before the rename, so a crash does not leave the record's name on a file whose data
  // never reached the disk.
  if (::fsync(fd) != 0) {
    ::close(fd);
    return fail("sync");
  }
  if (::close(fd) != 0) return fail("close");
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename");
  return base::Ok();
}

template <typename T>
std::optional<T> readRecord(const std::string& path) {
  auto text = base::fs::ReadFile(path);
  if (!text) return std::nullopt;
  T rec;
  if (!base::json::Decode(*text, rec)) return std::nullopt;
  return rec;
}

}  // namespace

void movingRecord::ReadJSON(const base::json::Reader& r) {
  r.get("exe", Exe);
  r.get("at", At);
  r.get("ready", Ready);
}

void movedRecord::ReadJSON(const base::json::Reader& r) {
  r.get("name", Name);
  r.get("version", Version);
  r.get("exe", Exe);
  r.get("from", From);
  r.get("at", At);
  r.get("cleaned", Cleaned);
}

std::optional<movingRecord> readMoving(const std::string& dataDir) {
  return readRecord<movingRecord>(base::fs::Join(dataDir, kMovingFile));
}

base::Result<void> writeMoving(const std::string& dataDir, const movingRecord& rec) {
  nlohmann::ordered_json j;
  j["exe"] = rec.Exe;
  j["at"] = rec.At;
  // Left out while false; a record read without it keeps the member's default.
  if (rec.Ready) j["ready"] = true;
  return writeThroughTmp(base::fs::Join(dataDir, kMovingFile), base::json::Canonical(j));
}

std::optional<movedRecord> readMoved(const std::string& dataDir) {
  auto rec = readRecord<movedRecord>(base::fs::Join(dataDir, kMovedFile));
  if (!rec || rec->Exe.empty()) return std::nullopt;
  return rec;
}

base::Result<void> writeMoved(const std::string& dataDir, const movedRecord& rec) {
  nlohmann::ordered_json j;
  j["name"] = rec.Name;
  j["version"] = rec.Version;
  j["exe"] = rec.Exe;
  if (!rec.From.empty()) j["from"] = rec.From;
  j["at"] = rec.At;
  if (rec.Cleaned) j["cleaned"] = true;
  return writeThroughTmp(base::fs::Join(dataDir, kMovedFile), base::json::Indented(j, "  "));
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  // stat follows symbolic links, so a link equals its target. A missing path equals nothing, not
  // even itself.
  if (a.empty() || b.empty() || ::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace client

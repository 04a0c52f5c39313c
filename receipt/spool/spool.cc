// The journal file of a spool: replay, single-write appends and the compacting rewrite.
#include "receipt/spool/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/errno_text.h"
#include "base/fs.h"

namespace receipt::spool {
namespace {

using nlohmann::ordered_json;

base::Error fileError(std::string_view op, std::string_view path, int errnum) {
  return base::Errorf("{} {}: {}", op, path, base::ErrnoText(errnum));
}

base::Result<void> writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileError("write", name, errno);
    }
    data.remove_prefix(size_t(n));
  }
  return base::Ok();
}

std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') return false;
  }
  return true;
}

// Writes through a fixed buffer so a rewrite of many small lines costs few system calls.
class bufferedWriter {
 public:
  bufferedWriter(int fd, const std::string& name) : fd_(fd), name_(name) { buf_.reserve(kSize); }
  void write(std::string_view s) {
    if (!err_) return;
    if (buf_.size() + s.size() > kSize) (void)flush();
    if (s.size() >= kSize) {
      if (err_) err_ = writeAll(fd_, s, name_);
      return;
    }
    buf_.append(s);
  }
  base::Result<void> flush() {
    if (err_ && !buf_.empty()) err_ = writeAll(fd_, buf_, name_);
    buf_.clear();
    return err_;
  }

 private:
  static constexpr size_t kSize = 4096;
  int fd_;
  const std::string& name_;
  std::string buf_;
  base::Result<void> err_;
};

}  // namespace

std::string Codec<base::Time>::Encode(const base::Time& t) {
  return base::json::Canonical(ordered_json(t.RFC3339()));
}

bool Codec<base::Time>::Decode(const base::json::Reader& r, base::Time& out) { return r.read(out); }

std::string SetLine(std::string_view key, std::string_view encodedValue) {
  std::string line = R"({"op":"set","key":)";
  line += base::json::Canonical(ordered_json(std::string(key)));
  line += R"(,"v":)";
  line += encodedValue;
  line += '}';
  return line;
}

std::string DelLine(std::string_view key) {
  std::string line = R"({"op":"del","key":)";
  line += base::json::Canonical(ordered_json(std::string(key)));
  line += '}';
  return line;
}

Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<void> Journal::Replay(const Apply& apply) const {
  BASE_RETURN_IF_ERROR(base::fs::MkdirAll(folderOf(path_), 0700));
  // A line still being written when the process died has no line feed yet, and is dropped.
  return base::fs::ForEachCompleteLine(path_, [&](std::string_view line) {
    if (blank(line)) return true;
    auto parsed = base::json::Parse(line);
    if (!parsed || !parsed->is_object()) return true;
    base::json::Reader r(*parsed, line);
    std::string op, key;
    if (r.get("op", op) && r.get("key", key) && r.status()) apply(op, key, r.member("v"));
    return true;
  });
}

base::Result<void> Journal::Append(std::string_view line) { return writeLines(&line, 1); }

base::Result<void> Journal::AppendAll(const std::vector<std::string>& lines) {
  std::vector<std::string_view> views(lines.begin(), lines.end());
  return writeLines(views.data(), views.size());
}

base::Result<void> Journal::Sync() {
  std::lock_guard lock(syncMu_);
  if (fd_ >= 0 && ::fdatasync(fd_) != 0) return fileError("sync", path_, errno);
  return base::Ok();
}

base::Result<void> Journal::writeLines(const std::string_view* lines, size_t count) {
  if (fd_ < 0) return base::Ok();
  std::string whole;
  size_t size = 1;
  for (size_t i = 0; i < count; ++i) size += lines[i].size() + 1;
  whole.reserve(size);
  // After a short write the file ends in a fragment; a line feed first makes it a damaged
  // line of its own, which replay skips, instead of swallowing this line too.
  if (torn_) whole += '\n';
  for (size_t i = 0; i < count; ++i) {
    whole += lines[i];
    whole += '\n';
  }
  // One write call: the lines are whole in the file or, after a crash in the middle of
  // them, end in the torn last line that the next replay drops.
  ssize_t n;
  do {
    n = ::write(fd_, whole.data(), whole.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fileError("write", path_, errno);
  if (size_t(n) != whole.size()) {
    torn_ = true;
    return base::Errorf("write {}: short write", path_);
  }
  torn_ = false;
  return base::Ok();
}

base::Result<void> Journal::Rewrite(const Lines& lines, bool& renamed) {
  renamed = false;
  const std::string tmp = path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fileError("open", tmp, errno);
  base::Result<void> r;
  if (::fchmod(fd, 0600) != 0) r = fileError("chmod", tmp, errno);
  if (r) {
    bufferedWriter w(fd, tmp);
    lines([&](std::string_view line) {
      w.write(line);
      w.write("\n");
    });
    r = w.flush();
  }
  if (r && ::fsync(fd) != 0) r = fileError("sync", tmp, errno);
  if (::close(fd) != 0 && r) r = fileError("close", tmp, errno);
  // A failed temporary file stays behind; the next rewrite empties it.
  if (!r) return r;

  // A sync that comes after this finds the new file, which holds its lines and is synced.
  std::lock_guard sync(syncMu_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  torn_ = false;
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    return base::Errorf("spool: {}", fileError("rename", path_, errno).message());
  }
  renamed = true;
  // The rename lasts through a power failure only once the folder is on disk; a failure
  // here costs no more than the appends that a power failure may lose anyway.
  if (int dir = ::open(folderOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd_ < 0) return fileError("open", path_, errno);
  return base::Ok();
}

base::Result<void> Journal::Close() {
  std::lock_guard sync(syncMu_);
  if (fd_ < 0) return base::Ok();
  int fd = fd_;
  fd_ = -1;
  // A batch written just before may not have reached its own sync yet.
  const bool synced = ::fdatasync(fd) == 0;
  const int syncErr = errno;
  if (::close(fd) != 0) return fileError("close", path_, errno);
  if (!synced) return fileError("sync", path_, syncErr);
  return base::Ok();
}

}  // namespace receipt::spool

/*
 * Sums up a workspace by a recursive walk and turns a set of limits into a callback that polls
 * that walk. The callback keeps its call count and baseline between calls, so each command needs
 * its own guard, first called before the command starts; the calls must not overlap, as nothing
 * locks that state.
 */
#include "agent/cell/guard.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "base/fs_root.h"

namespace agent {
namespace {

struct walker {
  int64_t byteLimit;
  int64_t entryLimit;
  Measurement m;

  // False once a limit was passed.
  bool walk(const base::fs::Root& dir) {
    auto names = dir.List("");
    // An unreadable folder still counts as one entry in its parent; the same holds when OpenRoot
    // fails below.
    if (!names) return true;
    for (const std::string& name : *names) {
      auto st = dir.Lstat(name);
      // A running command may delete an entry between the listing and this call.
      if (!st) continue;
      m.entries++;
      // Strictly more: a workspace exactly at its limit passes.
      if (entryLimit >= 0 && m.entries > entryLimit) {
        m.reason = fmt::format("the workspace holds more than {} files and folders", entryLimit);
        return false;
      }
      if (S_ISREG(st->st_mode)) {
        m.bytes += st->st_size;
        if (byteLimit >= 0 && m.bytes > byteLimit) {
          m.reason = fmt::format("the workspace is over its {} limit", size(byteLimit));
          return false;
        }
      } else if (S_ISDIR(st->st_mode)) {
        auto sub = dir.OpenRoot(name);
        if (sub && !walk(*sub)) return false;
      }
    }
    return true;
  }
};

struct guardState {
  std::string folder;
  int64_t maxBytes;
  int64_t maxFiles;
  int64_t calls = 0;
  int64_t baseBytes = -1;
  int64_t baseFiles = -1;
};

}  // namespace

Measurement measure(const std::string& folder, int64_t byteLimit, int64_t entryLimit) {
  walker w{byteLimit, entryLimit, {}};
  if (auto root = base::fs::Root::Open(folder)) w.walk(*root);
  return w.m;
}

std::string size(int64_t bytes) {
  if (bytes >= int64_t(1) << 30) return fmt::format("{:.1f} GiB", double(bytes) / double(int64_t(1) << 30));
  if (bytes < int64_t(1) << 20) return fmt::format("{} bytes", bytes);
  return fmt::format("{:.1f} MiB", double(bytes) / double(1 << 20));
}

Guard WorkspaceLimits::guard(const std::string& folder) const {
  int64_t maxBytes = MaxBytes == 0 ? kDefaultMaxBytes : MaxBytes;
  int64_t maxFiles = MaxFiles == 0 ? kDefaultMaxFiles : MaxFiles;
  if (maxBytes < 0 && maxFiles < 0 && MinFree < 0) return {};
  // Shared, because copies of a std::function must go on with one count and one baseline.
  auto s = std::make_shared<guardState>(guardState{folder, maxBytes, maxFiles});
  return [s]() -> std::string {
    int64_t n = ++s->calls;
    if (s->maxBytes < 0 && s->maxFiles < 0) return {};
    if (n == 1) {
      Measurement m = measure(s->folder, -1, -1);
      // With a limit of 10 and 20 bytes present, 20 becomes the limit.
      s->baseBytes = s->maxBytes < 0 ? -1 : std::max(s->maxBytes, m.bytes);
      s->baseFiles = s->maxFiles < 0 ? -1 : std::max(s->maxFiles, m.entries);
      return {};
    }
    // Calls 2, 5, 8 and so on measure.
    if (n % 3 == 2) return measure(s->folder, s->baseBytes, s->baseFiles).reason;
    return {};
  };
}

}  // namespace agent

#include "client/update/update_startup.h"

#include <sys/stat.h>

#include "base/fs.h"

namespace client {
std::string parentFolder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool holdsEntry(const std::string& dir, const char* name) {
  struct stat st;
  return ::lstat(base::fs::Join(dir, name).c_str(), &st) == 0;  // a link that points nowhere counts
}

}  // namespace

base::Result<Rollback> CheckCoreStartupRollback(const std::string&, std::string_view) { return Rollback{}; }

base::Result<void> ConfirmCoreStartupHealthy(const std::string&, std::string_view) { return base::Ok(); }

std::string DetectReleasesBase(const std::string& program) {
  const std::string folder = parentFolder(program);
  std::string base;
  if (baseName(folder) == "current") {
    base = parentFolder(folder);
  } else if (const std::string up = parentFolder(folder); baseName(up) == "releases") {
    base = parentFolder(up);
  }
  if (base.empty() || !holdsEntry(base, "current")) return "";
  return base;
}

std::optional<std::string> MovedTo(const std::string&) { return std::nullopt; }

void CleanMoved(const std::string&, const std::string&) {}

bool AnnounceReady(const std::string&) { return false; }

}  // namespace client

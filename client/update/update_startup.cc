/*
 * Ties the update record and the move functions to the paths, program and clock of a real start.
 * The desktop check counts the start first and touches the active core pointer only when that
 * count asks for a roll-back. Check and confirmation must get the same data folder, because both
 * derive the record's path from it.
 */
#include "client/update/update_startup.h"

#include <sys/stat.h>

#include "base/fs.h"
#include "base/strings.h"
#include "client/settings/self_path.h"
#include "client/update/core_hot.h"
#include "client/update/move.h"
#include "client/update/release.h"
#include "client/update/update_state.h"

namespace client {
std::string parentFolder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // For "/x" the slash is at 0 and substr would give an empty string, so the root is named
  // outright.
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

base::Result<Rollback> CheckCoreStartupRollback(const std::string& dataDir, std::string_view version) {
  auto r = BeginStartupCheck(CoreStatePath(dataDir), version);
  // An error and an ordinary start are passed on as they are; the pointer is not touched.
  if (!r || !r->rolledBack) return r;
  const std::string prev = r->previous;
  // The name was read from a JSON file and becomes a folder in a path, so it must pass safeName
  // first.
  if (safeName(prev)) {
    // Only a build that is still what its signed manifest promised is run again.
    const std::string folder = base::fs::Join(base::fs::Join(dataDir, "cores"), prev);
    const FileDigest d = FileSHA256(base::fs::Join(folder, kCoreProgram));
    auto promised = base::fs::ReadFile(base::fs::Join(folder, kCoreDigestFile));
    if (!d.Err && promised && std::string(base::TrimSpace(*promised)) == d.SHA256) {
      (void)WriteActiveCorePointer(dataDir, prev, d.SHA256);
      return Rollback{.rolledBack = true, .previous = prev};
    }
  }
  // The shipped core runs without a pointer.
  (void)base::fs::Remove(CoreActivePath(dataDir));
  return Rollback{.rolledBack = true, .previous = ""};
}

base::Result<void> ConfirmCoreStartupHealthy(const std::string& dataDir, std::string_view version) {
  return ConfirmStartupHealthy(CoreStatePath(dataDir), version);
}

std::string DetectReleasesBase(const std::string& program) {
  const std::string folder = parentFolder(program);
  std::string base;
  if (baseName(folder) == "current") {
    // For "/opt/x/current/core" the folder is "/opt/x/current" and the base "/opt/x".
    base = parentFolder(folder);
  } else if (const std::string up = parentFolder(folder); baseName(up) == "releases") {
    // For "/opt/x/releases/2.0/core" the folder above the program's own is "/opt/x/releases", so
    // the base is again "/opt/x".
    base = parentFolder(up);
  }
  if (base.empty() || !holdsEntry(base, "current")) return "";
  return base;
}

std::optional<std::string> MovedTo(const std::string& dataDir) {
  return MovedTo(dataDir, selfProgram().value_or(""));
}

void CleanMoved(const std::string& dataDir, const std::string& desktopProgram) {
  CleanMoved(dataDir, desktopProgram, base::SystemClock());
}

bool AnnounceReady(const std::string& dataDir, const std::string& app) {
  return AnnounceReady(dataDir, app, base::SystemClock());
}

}  // namespace client

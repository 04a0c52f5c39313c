// The start-up health record as the desktop program reads and writes it: its own
// "update-state.json" (a freshly installed shell proving that it starts) and the hot
// cores' "cores/update-state.json", which the core writes too. Reading never fails: a
// missing, unreadable or malformed file is the empty record. Writing replaces the file
// through "<name>.json.tmp" and a rename, so a reader never sees half a file.
//
// Every read-modify-write goes through ModifyUpdateState, which holds the record's lock
// (client/update/record_lock.h) that the core takes as well.
//
//   (void)desktop::ModifyUpdateState(path, [](desktop::ShellUpdateState& s) {
//     if (s.pendingVersion != v) return false;  // nothing to write
//     s.pendingVersion.clear();
//     return true;
//   });
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace desktop {

struct ShellUpdateState {
  std::string pendingVersion;
  std::string previousVersion;
  uint32_t attempts = 0;  // unconfirmed starts of the pending version
  std::vector<std::string> badVersions;
  std::string startedAt;  // written back as it was read
  std::string installId;  // left out of the file when empty
};

ShellUpdateState ReadUpdateState(const std::string& path);
// Creates the folders, writes every member (install_id only when set), indented by two
// blanks, without a final line feed.
base::Result<void> WriteUpdateState(const std::string& path, const ShellUpdateState& state);
// Under the record's lock: reads, lets `change` edit, and writes when it answers true.
base::Result<void> ModifyUpdateState(const std::string& path, const std::function<bool(ShellUpdateState&)>& change);

bool IsBadVersion(const ShellUpdateState& state, std::string_view version);
// An empty version or one listed already changes nothing.
void AddBadVersion(ShellUpdateState& state, std::string_view version);

// One more start, staying at the largest count instead of wrapping.
inline uint32_t CountStart(uint32_t attempts) { return attempts == UINT32_MAX ? attempts : attempts + 1; }

// 64 lower-case hex digits of the SHA-256 of the bytes, or of the whole file.
std::string Sha256Hex(std::string_view bytes);
base::Result<std::string> Sha256File(const std::string& path);

// Right before the installer starts: `newVersion` pending, `running` previous, no
// attempts yet, started now (decimal seconds). A failed write is ignored.
void MarkUpdatePending(const std::string& dataDir, std::string_view running, std::string_view newVersion,
                       int64_t nowUnixSeconds);

}  // namespace desktop

// The update state record: which freshly installed version must still prove that it
// starts, how often it has tried, which versions failed for good, and this
// installation's rollout id. The headless updater keeps it in the data folder's
// "update-state.json"; the hot cores of desktop mode in "cores/update-state.json", which
// the desktop program reads and updates too.
//
// Every change is a whole-file replacement made under an advisory lock on the record's
// "<path>.lock", which the desktop program takes as well, so that two writers never lose
// each other's changes (a lost "bad_versions" entry would install a failed version
// again). Readers take no lock: a rename never shows half a file.
//
//   auto r = BeginStartupCheck(state, version);     // at start, before serving
//   if (r && r->rolledBack) ... go back to r->previous ...
//   (void)ConfirmStartupHealthy(state, version);    // once the page answers
//
// Also the "current" and "prev" links of a versioned install folder: <base>/releases/<v>
// holds each version, <base>/current → releases/<v> the one in use, and <base>/prev what
// "current" pointed at before the last switch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "client/update/update_startup.h"

namespace client {

struct UpdateState {
  std::string PendingVersion;   // installed last, not yet confirmed healthy
  std::string PreviousVersion;  // running when the pending one was installed
  int64_t Attempts = 0;         // starts of the pending version so far
  std::vector<std::string> BadVersions;  // never installed again; only grows
  // When the pending version was recorded: RFC 3339 text from the core, a count of
  // seconds from the desktop program. Nobody reads it back; it is kept as it was written.
  base::json::Raw StartedAt;
  std::string InstallID;  // 32 lower-case hexadecimal characters
  void ReadJSON(const base::json::Reader& r);
};

// The core's file form: indented by two blanks, a final line feed, empty members left out.
std::string EncodeUpdateState(const UpdateState& s);

// An empty path or a missing file is the empty record. A file that does not read or
// decode gives the empty record and the error.
base::Result<UpdateState> LoadUpdateState(const std::string& path);
// Creates the folder (0700) and replaces the file through ".update-state-<random>.tmp"
// beside it; on any failure the old file stays. An empty path does nothing.
base::Result<void> SaveUpdateState(const std::string& path, const UpdateState& s);
// Replaces `path` with `data` through a new "<tempPrefix><random>.tmp" in its folder
// (made 0700 when missing); on any failure the temporary file is removed and the old
// file stays. The new file is owner-only.
base::Result<void> replaceFile(const std::string& path, std::string_view tempPrefix, std::string_view data);

// This installation's rollout id, made (16 random bytes) and saved on first need. A
// record that does not read is started over. The id comes back even when saving failed,
// together with that error.
struct InstallID {
  std::string id;
  std::optional<base::Error> err;
};
InstallID EnsureInstallID(const std::string& path);

// Whether this installation takes `version` at a rollout of `pct` percent: everybody
// without a percentage or at 100 and more, nobody at 0 and less; otherwise the bucket
// of SHA-256(id ":" version), its first two bytes big-endian modulo 100, is below pct.
bool InRollout(std::string_view installID, std::string_view version, std::optional<int64_t> pct);

// Right after an install: `installed` is pending, `running` the version to go back to.
base::Result<void> RecordPendingUpdate(const std::string& path, std::string_view running, std::string_view installed);

// At each start of `version`: the first two starts of a pending version count, the third
// marks it bad, clears the pending members and answers a roll-back to the previous
// version. A roll-back whose save failed comes with the error and counts as a failed
// check.
base::Result<Rollback> BeginStartupCheck(const std::string& path, std::string_view version);

// After a healthy start: clears the pending members when `version` is the pending one
// (or empty). An empty path does nothing.
base::Result<void> ConfirmStartupHealthy(const std::string& path, std::string_view version);

// The headless start check of a versioned install: on a roll-back "current" is pointed
// back at "prev", whose target is the answer's `previous`.
base::Result<Rollback> CheckHeadlessStartupRollback(const std::string& releasesBase, const std::string& path,
                                                    std::string_view version);

// Points `link` at `target` by renaming a fresh "<link>.tmp" over it.
base::Result<void> atomicSymlink(const std::string& target, const std::string& link);
// Points "current" at releases/<version>, after linking "prev" to what "current" pointed
// at; answers that old target (empty when there was none).
base::Result<std::string> SwapCurrentSymlink(const std::string& releasesBase, std::string_view version);
// Points "current" at the target of "prev" and answers it.
base::Result<std::string> RollbackCurrentSymlink(const std::string& releasesBase);

}  // namespace client

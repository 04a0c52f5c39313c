// What the start-up asks of updates and moves before it serves: whether a freshly
// installed version failed to start too often and must be rolled back, whether the
// client moved to a successor app, and the confirmations once the page answers.
//
// The headless start check and its confirmation are in update_state.h; the move itself
// in move.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace client {

struct Rollback {
  bool rolledBack = false;
  std::string previous;  // the version or release switched back to
};

// Desktop mode: the pending hot core's start count in "cores/update-state.json". On the
// third unconfirmed start "cores/active.json" points back at the previous build while
// its program still matches the digest its manifest gave (`previous` is that version),
// and is removed otherwise, so the shipped core runs (`previous` is empty).
base::Result<Rollback> CheckCoreStartupRollback(const std::string& dataDir, std::string_view version);
base::Result<void> ConfirmCoreStartupHealthy(const std::string& dataDir, std::string_view version);

// The folder that holds `path`: "." for a bare name, "/" at the root.
std::string parentFolder(const std::string& path);

// The base of a versioned install that holds `program`, else empty: the folder above a
// folder named "current" that holds the program, or the folder above "releases" when the
// program's own folder is in "releases"; either way the base must hold an entry "current".
std::string DetectReleasesBase(const std::string& program);

// The successor app that a finished move names, when it exists and is not this program.
std::optional<std::string> MovedTo(const std::string& dataDir);
// Once, in the successor app: removes the old install.
void CleanMoved(const std::string& dataDir, const std::string& desktopProgram);
// Whether a handover to the desktop program `app` (given by "-app") is under way: a fresh
// "moving.json" naming it that says, or now says, ready. False without `app`.
bool AnnounceReady(const std::string& dataDir, const std::string& app);

}  // namespace client

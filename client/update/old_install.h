// The earlier product's install, which the successor app removes once after a move: the
// folder "$XDG_DATA_HOME/Duvra/app" with the programs "duvra", "garnock" and "uninstall",
// and its menu entry "$XDG_DATA_HOME/applications/Duvra.desktop". Only files the earlier
// product put there go; anything the user added stays, and so does its folder.
//
//   if (auto ok = removeOldInstall(moved.From, clock); !ok) ...  // tried again next start
//
// Waits are measured on the clock given, so tests move it.
#pragma once

#include <string>

#include "base/error.h"
#include "base/time.h"

namespace client {

std::string oldAppDir();

// Nothing unless `program` lies in the old folder (paths compared cleaned, exactly). Waits
// up to 60 seconds, looking once a second, for the old client to end ("the old client is
// still running"), then removes the menu entry and the old files.
base::Result<void> removeOldInstall(const std::string& program, const base::Clock& clock);

// Removes the old programs and "*.old" files, each tried 5 times 2 seconds apart; then
// the folder and its parent, each when empty. A missing folder is nothing to do.
base::Result<void> removeOldFiles(const std::string& folder, const base::Clock& clock);

// Whether a process runs "duvra" or "garnock" from `folder`.
bool oldClientRunning(const std::string& folder);

}  // namespace client

// Both sides of moving a headless client to a successor app, as they meet in the data
// folder (move_records.h). The old client writes "moving.json", starts the successor and
// waits for its core to mark the record ready (`waitReady`); the successor's core does so
// at its start (`AnnounceReady`) and later removes the old install (`CleanMoved`). Once
// "moved.json" exists, a later start of the old program starts the successor instead
// (`MovedTo`). `Updater::Migrate` (self_update.h) runs the old client's side.
//
// Start-up calls the forms in update_startup.h; these take the clock their waits and ages
// are measured on.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/time.h"

namespace client {

// Looks at "moving.json" every 250 ms until it says ready (true), `wait` has passed or
// `ctx` ended (false).
bool waitReady(const base::Context& ctx, const std::string& dataDir, base::Duration wait, const base::Clock& clock);

// The successor's core: true when a hand-over to `app` began at most 120 seconds ago and
// its record now says ready. The record must name `app` itself (the same file): any other
// program on this data folder could otherwise tell the old client to step aside.
bool AnnounceReady(const std::string& dataDir, const std::string& app, const base::Clock& clock);

// The program a finished move names, unless it is gone or is `self`.
std::optional<std::string> MovedTo(const std::string& dataDir, const std::string& self);

// In the successor app named by "moved.json" (`app`): removes the install the move came
// from, once; a failure is logged and left for the next start.
void CleanMoved(const std::string& dataDir, const std::string& app, const base::Clock& clock);

}  // namespace client

// The hot-core loader: which core build the desktop program starts, and what it does
// with the unconfirmed starts of a freshly staged one. The core stages newer builds in
// "cores/<version>" of its data folder, points "cores/active.json" at one and marks it
// pending in "cores/update-state.json"; the shell runs it while it matches its digest,
// counts its starts, and falls back to the previous build or the shipped core when it
// keeps failing to report health.
//
// A build's program is only trusted against a digest: the pointer's, or else the
// "tembramesh-core.sha256" sidecar the core wrote from the signed manifest beside it; a
// digest taken from the disk alone would vouch for whatever is there.
//
//   auto choice = desktop::ChooseCore(desktop::CoreDataDir(args), shippedPath);
//   ... start choice.path; for a hot core:
//   desktop::WatchHotCore(clock, ctx, folder, choice.version, restart, log);
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "desktop/update/state_file.h"

namespace desktop {

struct ActiveCore {
  std::string version;
  std::string sha256;  // empty: the sidecar decides
};
// A member given twice or a missing version makes the pointer invalid.
base::Result<ActiveCore> ParseActiveCore(std::string_view text);

struct CoreChoice {
  std::string version;  // empty for the shipped core
  std::string path;
};

// The core's data folder: "--data" or TEMBRAMESH_DATA, else the one the core picks by
// itself ("Tembra" in the configuration folder, "Duvra" while only that one exists).
std::optional<std::string> CoreDataDir(const std::vector<std::string>& args);

std::string CoreActivePath(const std::string& folder);
std::string CoreStatePath(const std::string& folder);

base::Result<std::string> HotCorePath(const std::string& folder, const std::string& version, const ActiveCore& active);
// After a rejected hot core: the previous build while its program matches its sidecar
// (the pointer is rewritten to it, with that digest), else the shipped core.
CoreChoice FallbackCore(const std::string& folder, ShellUpdateState& state, const std::string& shipped);
// The choice at every start of the core; counts the start of a pending build.
CoreChoice ChooseCore(const std::optional<std::string>& folder, const std::string& shipped);

// 45 seconds after a hot core's start: a build still pending with two or more starts is
// rejected and `restart` runs. Answers whether it rejected it.
bool WatchHotCore(const base::Clock& clock, const base::Context& ctx, const std::string& folder,
                  const std::string& version, const std::function<void()>& restart,
                  const std::function<void(const std::string&)>& log);
// "health-ok" from a hot core.
void ConfirmHotCore(const std::string& folder, const std::string& version);
// Why an announced build is not swapped to, or nothing when it should be.
std::optional<std::string> CoreUpdatedRefusal(const std::string& folder, const std::string& version);

}  // namespace desktop

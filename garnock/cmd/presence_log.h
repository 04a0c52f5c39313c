// The presence sampler of `garnock presence`: it fetches the controller's presence view,
// sums it into one sample of per-class counts and appends that as one line to the file of
// the sample's own UTC month, "DIR/presence-YYYY-MM.jsonl", or prints it without a folder.
//
//   auto fetch = [&](const base::Context& ctx, PresenceView& v) { ... GET /v1/presence ... };
//   auto ok = presenceLog(ctx, fetch, "/var/lib/presence", base::kMinute * 5, base::kMinute * 5);
//   // runs until ctx ends; an error only when a line could not be appended
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "garnock/records/presence.h"

namespace garnock {

using presenceFetch = std::function<base::Result<void>(const base::Context&, PresenceView&)>;

// The view at `at` summed per trust class; a node counts as online when heard from within
// `window`.
PresenceSample summarizePresence(base::Time at, const std::vector<PresenceRow>& rows, base::Duration window);

// Samples once, or every `every` counted from the end of each write until `ctx` ends. A
// failed fetch is written as a sample with "error" (on `clock`'s time) and sampling goes
// on; an append that fails ends the sampler with its error.
base::Result<void> presenceLog(const base::Context& ctx, const presenceFetch& fetch, const std::string& folder,
                               base::Duration every, base::Duration window,
                               const base::Clock& clock = base::SystemClock());

// Appends `line` and a line feed to `path` in one write, creating the file owner-only.
base::Result<void> appendLine(const std::string& path, std::string_view line);

}  // namespace garnock

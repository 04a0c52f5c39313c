// Keeping what the person put into an agent's workspace between its runs. A run that
// resumes restores the journal's newest workspace snapshot over the live folder, so a file
// written from the page, or what a takeover command changed, would vanish at the next run.
// After such a change the live folder is snapshotted and a skippable "workspace" entry
// naming that snapshot is appended; replay takes it as the newest snapshot.
//
//   if (auto ok = client::HiveRecordWorkspace(ctx, store, id); !ok) ... store or journal error ...
//
// A running agent (an executor here, or an unexpired lease of any holder) gets no entry:
// its own next snapshot takes the change in, and its executor never finds the journal's
// head moved under it. An agent whose journal has no "start" entry gets none either: its
// first run snapshots the live folder anyway.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "client/settings/store.h"

namespace client {

// Whether an entry was appended; the errors of opening the agent, the snapshot and the
// journal.
base::Result<bool> HiveRecordWorkspace(const base::Context& ctx, Store& store, std::string_view id);

}  // namespace client

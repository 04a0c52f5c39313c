// The workspace guard keeps one command from filling the host's disk: while a command of a
// process or gVisor cell runs, the runner calls the guard once a second, and the guard
// measures the workspace on every third call and names the reason to stop once it holds
// more bytes or entries than allowed. It never refuses a start, and a workspace already
// over its limits may keep its size: the limits then become the size it had at the start.
//
//   agent::Guard g = cell.Limits.guard(workspace);   // empty: no guard at all
//   runCommand(ctx, cmd, timeout, {}, {}, g);
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace agent {

// Returns an empty text while the command may go on, otherwise why it must stop.
using Guard = std::function<std::string()>;

inline constexpr int64_t kDefaultMaxBytes = int64_t(8) << 30;
inline constexpr int kDefaultMaxFiles = 200'000;

// Size and count limits of a workspace, carried by each process and gVisor cell; every
// cell of this system leaves them at zero.
struct WorkspaceLimits {
  // The most bytes the workspace's regular files may hold together; 0 means 8 GiB,
  // negative no byte limit.
  int64_t MaxBytes = 0;
  // The most files and folders below the workspace folder; 0 means 200,000, negative no
  // count limit.
  int MaxFiles = 0;
  // Carried for the free space commands should leave; it only keeps a guard from being
  // dropped (see guard), the guard checks no free space.
  int64_t MinFree = 0;

  // A guard for one command in `folder`, or an empty one when all three fields are
  // negative. The guard's first call, which the runner makes before the start, takes the
  // baseline and never stops anything.
  Guard guard(const std::string& folder) const;
};

struct Measurement {
  int64_t bytes = 0;
  int64_t entries = 0;
  std::string reason;  // empty unless a limit was passed
};

// Walks `folder` depth first, names in byte order, links not followed, adding one entry
// for everything below it and the sizes of regular files; stops at the first limit passed
// (a negative limit is none). Unreadable entries are passed over; a missing folder is
// empty.
Measurement measure(const std::string& folder, int64_t byteLimit, int64_t entryLimit);

// A byte count for messages: "1.5 GiB", "1048575 bytes", "12.0 MiB".
std::string size(int64_t bytes);

}  // namespace agent

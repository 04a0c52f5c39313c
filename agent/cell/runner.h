// The command runner that the process and gVisor cells share: it runs one prepared process
// with its standard output and error joined into one bounded buffer, under an optional
// time-out and workspace guard, and turns the way it ended into output, exit code and a
// time-out flag.
//
//   base::proc::Command cmd{.path = "sh", .args = {"-c", command}, .dir = workspace};
//   auto r = agent::runCommand(ctx, cmd, base::kSecond * 300, {}, {}, limits.guard(workspace));
//   if (!r) return r.error();            // could not start, or ctx ended
//   ... r->Output, r->ExitCode, r->TimedOut ...
//
// When the runner stops a command (time-out, guard, the caller's context) it calls the stop
// hook first and then kills only the process it started; ending what that process started
// is the stop hook's business (the cell knows its sandbox).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agent/cell/cell.h"
#include "agent/cell/guard.h"
#include "base/context.h"
#include "base/proc.h"
#include "base/time.h"

namespace agent {

// The output of one command: the first 32 KiB and the newest 32 KiB, and the count of all
// bytes, so a command costs at most 64 KiB however much it prints.
class limitedBuffer {
 public:
  static constexpr size_t kHalf = 32'768;

  // Takes all of `data`; never fails.
  size_t Write(std::string_view data);
  // Head and tail, with "\n[... N bytes cut ...]\n" between them when bytes were dropped,
  // every run of invalid UTF-8 replaced by one U+FFFD.
  std::string String() const;
  int64_t total() const { return total_; }

 private:
  std::string head_;
  std::string tail_;  // at most kHalf bytes
  int64_t total_ = 0;
};

// How long the runner waits for the output pipe's end once the process has ended (a
// descendant may still hold it), before closing it and keeping what was read.
inline constexpr base::Duration kOutputWaitDelay = base::kSecond * 2;

// Runs `cmd` (its output settings are replaced) to its end. `timeout` of zero or less sets
// no timer. `onStart` gets the process ID; `onStop` is called before the runner kills the
// process for any reason but its own end; `guard`, when set, is called once before the
// start and then once a second. Errors: the start's, the context's (no output survives), or
// a wait that failed otherwise.
base::Result<ExecResult> runCommand(const base::Context& ctx, base::proc::Command cmd, base::Duration timeout,
                                    const std::function<void(pid_t)>& onStart, const std::function<void()>& onStop,
                                    const Guard& guard);

}  // namespace agent

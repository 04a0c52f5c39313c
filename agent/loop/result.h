// What a task's run, its inspection and the panel report: why the task stopped and what
// it has done, built from the run state; and the journal statistics of the panel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/store/journal.h"
#include "agent/task/journal_records.h"
#include "agent/task/state.h"
#include "base/context.h"
#include "base/time.h"

namespace agent {

// "done", "blocked", "sleeping", "waiting", "yielded", or empty for a task that is none.
using Status = std::string;

struct Result {
  agent::Status Status;
  std::string Reason;  // done: its reason; blocked: the block's; yielded: "preempted"
  std::string Text;    // done: the final text
  int64_t Steps = 0;
  int64_t Tokens = 0;
  int64_t ModelSeconds = 0;  // opencode tasks: model seconds the engine reported
  std::string CallID;        // blocked: the blocked call; sleeping, waiting: the wake key
  base::Duration Sleep{};    // sleeping: time left
  std::vector<std::string> Children;  // waiting: the open helper tasks
  std::vector<Notice> Notices;        // the last five
  std::vector<std::string> Remembered;
  int64_t EventSeq = 0;
};

struct JournalStats {
  int64_t Entries = 0;
  int64_t Claims = 0;
  int64_t ModelCalls = 0;  // "model" and "page" entries
  int64_t ToolCalls = 0;
  base::Duration ModelTime{}, ToolTime{}, OtherTime{};
  int64_t Tokens = 0;
  int64_t Bytes = 0;  // body sizes
  int64_t Snapshots = 0;  // distinct snapshot IDs of "tool" entries
  base::Duration LongestTool{};
};

// The state a journal replays to, and the entries after its newest snapshot.
struct Recovery {
  std::vector<Entry> entries;
  state st;
};

base::Result<Recovery> recoverState(const base::Context& ctx, const Journal& journal);
// Replays entries onto `st` in order; "journal entry %d: %w" names the first bad one.
base::Result<void> replayOnto(state& st, const std::vector<Entry>& entries);
// One entry, as replay and a live run both apply it.
base::Result<void> applyEntry(state& st, const Entry& entry);
Result resultOf(const state& st);

// Writes a person's decision, "rerun" or "skip", for a blocked task.
base::Result<void> Resolve(const base::Context& ctx, Journal& journal, std::string_view decision);
struct Inspection {
  std::vector<Entry> entries;
  agent::Result result;
};
base::Result<Inspection> Inspect(const base::Context& ctx, const Journal& journal);
JournalStats ComputeStats(const std::vector<Entry>& entries);

}  // namespace agent

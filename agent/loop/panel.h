// Read-only views of an agent for the hive's panel: the journal summed up, and which host
// held the lease at each step. Nothing here writes.
//
//   auto sum = agent::Summarize(ctx, journal);   // sum->Result.Status, sum->Stats.Tokens, ...
//   for (const auto& row : agent::StepHosts(sum->Entries)) ... row.Host ...
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/loop/result.h"
#include "agent/store/journal.h"
#include "base/context.h"
#include "base/time.h"

namespace agent {

struct JournalSummary {
  agent::Result Result;        // what the replayed state gives
  std::string Snapshot;        // the workspace snapshot of the newest start, tool or workspace entry
  std::vector<Entry> Entries;  // after the journal's last compaction, in order
  JournalStats Stats;
};

base::Result<JournalSummary> Summarize(const base::Context& ctx, const Journal& journal);

// One "model", "intent" or "tool" entry and the holder named by the newest claim before it.
struct StepHost {
  uint64_t Seq = 0;
  std::string Kind;
  base::Time At;
  std::string Host;  // empty before any claim
};

// A claim whose body cannot be read leaves the holder as it was.
std::vector<StepHost> StepHosts(const std::vector<Entry>& entries);

}  // namespace agent

/*
 * Replays a journal once and builds the panel's summary from the state and entries that gives, and
 * walks an entry list to tell which holder was current at a step.
 */
#include "agent/loop/panel.h"

#include "agent/task/journal_records.h"

namespace agent {

base::Result<JournalSummary> Summarize(const base::Context& ctx, const Journal& journal) {
  auto rec = recoverState(ctx, journal);
  if (!rec) return rec.error();
  JournalSummary s;
  s.Result = resultOf(rec->st);
  s.Snapshot = rec->st.snapshot;
  s.Stats = ComputeStats(rec->entries);
  // Moved last, because the stats above are counted from these entries.
  s.Entries = std::move(rec->entries);
  return s;
}

std::vector<StepHost> StepHosts(const std::vector<Entry>& entries) {
  std::vector<StepHost> out;
  std::string holder;
  for (const Entry& e : entries) {
    if (e.Kind == "claim") {
      claimBody b;
      if (!e.Body.empty() && base::json::Decode(e.Body.bytes(), b)) holder = b.holder;
    } else if (e.Kind == "model" || e.Kind == "intent" || e.Kind == "tool") {
      out.push_back({e.Seq, e.Kind, e.At, holder});
    }
  }
  return out;
}

}  // namespace agent

/*
 * Writes and reads the controller's last confirmed assignment as one JSON record with its write
 * time. confirmed compares an answer with the last text written and skips the write when nothing
 * changed recently; load goes by the file alone, so it also works in a process that has confirmed
 * nothing yet.
 */
#include "garnock/node/engines/assignment_cache.h"

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_write.h"

namespace garnock {

nlohmann::ordered_json cachedAssignment::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "at", At);
  if (assignment) {
    base::json::Put(o, "assignment", *assignment);
  } else {
    o["assignment"] = nullptr;
  }
  return o;
}

void cachedAssignment::ReadJSON(const base::json::Reader& r) {
  r.get("at", At);
  r.get("assignment", assignment);
}

base::Result<void> assignmentCache::confirmed(const std::optional<Assignment>& a, base::Time now) {
  if (path.empty()) return base::Ok();
  if (!a) {
    // Forgetting the text first makes the same assignment count as new after a removal, even one
    // that failed.
    last.clear();
    auto gone = base::fs::Remove(path);
    if (!gone && !gone.error().is(base::fs::ErrNotExist)) return gone.error();
    return base::Ok();
  }
  std::string j = base::json::Canonical(a->ToJSON());
  // The compared text leaves out the time, which would make every call look like a change.
  if (j == last && now - lastAt < kAssignmentRefresh) return base::Ok();
  cachedAssignment rec{.At = now, .assignment = *a};
  if (auto ok = base::fs::WriteAtomic(path, base::json::Canonical(rec.ToJSON()), 0600); !ok) return ok.error();
  // Set only after the write succeeded, so a failed one is tried again.
  last = std::move(j);
  lastAt = now;
  return base::Ok();
}

base::Result<Assignment> assignmentCache::load(base::Time now) const {
  if (path.empty()) return base::Error("no assignment cache");
  auto data = base::fs::ReadFile(path);
  if (!data) return data.error();
  cachedAssignment rec;
  if (auto ok = base::json::Decode(*data, rec); !ok) return ok.error();
  if (!rec.assignment) return base::Error("no assignment saved");
  base::Duration age = now - rec.At;
  if (age > kAssignmentMaxAge) {
    return base::Errorf("saved assignment is {} old", age.Round(base::kHour).String());
  }
  return *rec.assignment;
}

}  // namespace garnock

// The last assignment the controller confirmed, kept in one small file so that a node
// that starts while the controller is unreachable can serve it again. The assignment loop
// records every answer of the controller and, when the controller cannot be reached at
// all and nothing is served, loads the saved assignment:
//
//   assignmentCache cache{.path = stateFile(keyPath, "assignment.json")};
//   if (auto ok = cache.confirmed(fetched, clock.Now()); !ok) warn("assignment not saved");
//   ...
//   auto saved = cache.load(clock.Now());   // fails when older than 14 days
//
// The file is {"at": the time it was written, "assignment": the assignment as the
// controller sent it}; it is rewritten when the assignment changes and at least every 600
// seconds, so "at" trails the last confirmation by at most 10 minutes.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "garnock/records/records.h"

namespace garnock {

// The file's record.
struct cachedAssignment {
  base::Time At{};                          // "at"
  std::optional<Assignment> assignment{};  // "assignment"

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
};

inline constexpr base::Duration kAssignmentRefresh = base::kSecond * 600;
inline constexpr base::Duration kAssignmentMaxAge = base::kHour * 24 * 14;

struct assignmentCache {
  std::string path;  // empty: no cache
  std::string last{};
  base::Time lastAt{};

  // Records what the controller just answered: an assignment, or none (a 204), which
  // removes the file.
  base::Result<void> confirmed(const std::optional<Assignment>& a, base::Time now);
  // The saved assignment when it was written at most 14 days before `now`.
  base::Result<Assignment> load(base::Time now) const;
};

}  // namespace garnock

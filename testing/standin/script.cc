/*
 * Holds the answers a test queues up and hands them out to matching requests. ParseScript turns
 * JSON into a Script, Add queues it, and Take searches from the oldest under the same mutex, so an
 * early script without a limit hides later ones that match the same requests.
 */
#include "testing/standin/script.h"

#include <nlohmann/json.hpp>

#include "base/json_loose.h"

namespace standin {

base::Result<Script> ParseScript(std::string_view json) {
  auto doc = base::json::ParseLoose(json);
  if (!doc.is_object()) return base::Error("bad script");
  Script s;
  s.method = doc.value("method", "");
  s.path = doc.value("path", "");
  s.status = doc.value("status", 200);
  s.body = doc.value("body", "");
  s.append = doc.value("append", "");
  s.count = doc.value("count", 1);
  return s;
}

void Scripts::Add(Script s) {
  std::lock_guard lock(mu_);
  waiting_.push_back(std::move(s));
}

std::optional<Script> Scripts::Take(std::string_view method, std::string_view path) {
  std::lock_guard lock(mu_);
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (!it->method.empty() && it->method != method) continue;
    if (!path.starts_with(it->path)) continue;
    Script s = *it;
    // The copy above comes first because erase invalidates `it`. A count of 1 drops to 0 and is
    // erased; -1 is not lowered, so that script stays.
    if (it->count > 0 && --it->count == 0) waiting_.erase(it);
    return s;
  }
  return std::nullopt;
}

}  // namespace standin

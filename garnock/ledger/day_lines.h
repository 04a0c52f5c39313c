// Reading a ledger file of JSON lines that each name a UTC day (the daily usage file, the
// reconciliation log): complete lines only, torn and day-less lines skipped, an overlong
// line an error rather than a silent gap.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"

namespace garnock {

// Calls `f` with each line of `path` that decodes as T and has a Day; nothing for an
// empty path. `label` names the file in the error of a line over `maxLine` bytes.
template <typename T>
base::Result<void> readDayLines(const std::string& path, std::string_view label, size_t maxLine,
                                const std::function<void(const T&)>& f) {
  if (path.empty()) return base::Ok();
  std::optional<base::Error> tooLong;
  auto read = base::fs::ForEachCompleteLine(path, [&](std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (text.size() > maxLine) {
      tooLong = base::Errorf("{} {}: a line is longer than {} bytes", label, path, maxLine);
      return false;
    }
    T l;
    if (base::json::Decode(text, l) && !l.Day.empty()) f(l);
    return true;
  });
  if (!read) return read.error();
  if (tooLong) return *tooLong;
  return base::Ok();
}

}  // namespace garnock

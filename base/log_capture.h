// For tests: a logger whose records are kept in memory, so a test can look for a line.
//
//   base::log::CapturedLog log;
//   Submitter s({.logger = &log.logger});
//   EXPECT_EQ(log.count("attestations from before the restart are queued"), 1);
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace base::log {

struct CapturedLog {
  std::mutex mu;
  std::vector<std::string> lines;
  Logger logger{[this](std::string_view rec) {
    std::lock_guard lock(mu);
    lines.emplace_back(rec);
  }};

  int count(std::string_view text) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
  bool has(std::string_view text) { return count(text) > 0; }
};

// The process-wide logger's records, kept while this lives, for code that logs through
// base::log::Default(); standard error gets them again afterwards.
struct CapturedDefaultLog : CapturedLog {
  CapturedDefaultLog() {
    Default().SetSink([this](std::string_view rec) {
      std::lock_guard lock(mu);
      lines.emplace_back(rec);
    });
  }
  ~CapturedDefaultLog() { Default().SetSink(FdSink(2)); }
};

}  // namespace base::log

// What an agent last said and what its last tool gave back, read from its journal for a
// progress view.
#pragma once

#include <string>
#include <vector>

#include "agent/store/journal.h"

namespace agent {

struct Activity {
  std::string model;   // the latest non-blank model text, trimmed, at most 200 characters + "…"
  std::string command;  // the command of that tool result (its intent's), the same length
  std::string output;  // the latest tool output, the same length
  int exitCode = 0;
  bool found = false;  // a tool result was read
};

Activity LastActivity(const std::vector<Entry>& entries);

}  // namespace agent

// What the command line's "launch" command chose last, kept in "launch-claude.json" in
// the data folder: {"model": ..., "claude": ...}, each left out when empty.
#pragma once

#include <string>

namespace client {

struct LaunchState {
  std::string model;
  std::string claude;
};

// The last choice; empty texts when the file is missing or unreadable.
LaunchState readLaunchState(const std::string& data);

}  // namespace client

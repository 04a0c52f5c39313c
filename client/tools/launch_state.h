// What the command line's "launch" command chose last, kept in "launch-claude.json" in
// the data folder: {"model": ..., "claude": ...}, "claude" left out when empty. The page
// server's launch view reads the model back to preselect it.
#pragma once

#include <string>

namespace client {

struct LaunchState {
  std::string model;   // the last start of any tool
  std::string claude;  // the last start of Claude Code
};

// The last choice; empty texts when the file is missing or unreadable.
LaunchState readLaunchState(const std::string& data);

// Sets the model, and Claude's model too when `claude`; a failed write is let go, since
// the state only preselects the next menu.
void writeLaunchState(const std::string& data, const std::string& model, bool claude);
std::string lastLaunchModel(const std::string& data);
// Claude's model, or the model when no Claude start was recorded.
std::string lastClaudeModel(const std::string& data);
inline void saveLaunchModel(const std::string& data, const std::string& model) { writeLaunchState(data, model, false); }
inline void saveClaudeModel(const std::string& data, const std::string& model) { writeLaunchState(data, model, true); }

}  // namespace client

/*
 * Reads the last launch choice leniently: the two fields are checked separately, so a "model" that
 * is not a string leaves that text empty and still lets "claude" through.
 */
#include "client/cli/launch_state.h"

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json_loose.h"

namespace client {

LaunchState readLaunchState(const std::string& data) {
  LaunchState out;
  auto text = base::fs::ReadFile(base::fs::Join(data, "launch-claude.json"));
  if (!text) return out;
  nlohmann::json doc = base::json::ParseLoose(*text);
  if (!doc.is_object()) return out;
  if (auto it = doc.find("model"); it != doc.end() && it->is_string()) out.model = it->get<std::string>();
  if (auto it = doc.find("claude"); it != doc.end() && it->is_string()) out.claude = it->get<std::string>();
  return out;
}

}  // namespace client

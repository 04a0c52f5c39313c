/*
 * Keeps the last chosen models in one small JSON file. Reading yields empty fields for a missing
 * file, a document that is not an object, or a value that is not a string. Writing reads the old
 * state first, so a start of another tool does not drop Claude's model.
 */
#include "client/tools/launch_state.h"

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_loose.h"

namespace client {
namespace {

std::string statePath(const std::string& data) { return base::fs::Join(data, "launch-claude.json"); }

}  // namespace

LaunchState readLaunchState(const std::string& data) {
  LaunchState out;
  auto text = base::fs::ReadFile(statePath(data));
  if (!text) return out;
  nlohmann::json doc = base::json::ParseLoose(*text);
  if (!doc.is_object()) return out;
  if (auto it = doc.find("model"); it != doc.end() && it->is_string()) out.model = it->get<std::string>();
  if (auto it = doc.find("claude"); it != doc.end() && it->is_string()) out.claude = it->get<std::string>();
  return out;
}

void writeLaunchState(const std::string& data, const std::string& model, bool claude) {
  LaunchState st = readLaunchState(data);
  st.model = model;
  // A stored {"model":"a","claude":"a"} with model "b" and `claude` false becomes
  // {"model":"b","claude":"a"}.
  if (claude) st.claude = model;
  nlohmann::ordered_json doc;
  doc["model"] = st.model;
  if (!st.claude.empty()) doc["claude"] = st.claude;
  (void)base::fs::WriteAtomic(statePath(data), base::json::Canonical(doc), 0600);
}

std::string lastLaunchModel(const std::string& data) { return readLaunchState(data).model; }

std::string lastClaudeModel(const std::string& data) {
  LaunchState st = readLaunchState(data);
  return st.claude.empty() ? st.model : st.claude;
}

}  // namespace client

// Presets: named variants of a base model with a system prompt and default sampling
// settings. A request that names a preset is turned into one for the base model; values
// that the request gives itself always win. Kept in "presets.json" in the data folder
// (a JSON list, in insertion order; null once the last one is deleted), which every call
// reads again, so a store of the command line on the same file is seen at the next call.
//
//   client::PresetStore presets(base::fs::Join(dataDir, "presets.json"));
//   if (auto r = presets.Set({.Name = "coder", .Base = "qwen3:8b", .System = "Be brief."}); !r) ...
//   presets.Apply(request);   // {"model":"coder",...} -> {"model":"qwen3:8b","messages":[system,...]}
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/http/mux.h"

namespace client {

struct Preset {
  std::string Name{};
  std::string Base{};
  std::string System{};  // "system", left out when empty
  std::optional<double> Temperature{};
  std::optional<double> TopP{};
  int64_t MaxTokens = 0;  // left out when 0
};

void to_json(nlohmann::ordered_json& j, const Preset& p);
// Fails on a member of the wrong type.
base::Result<Preset> presetFrom(const nlohmann::json& j);

// 1 to 64 characters, each a Unicode letter or number or one of ". _ : -".
bool validPresetName(std::string_view name);

class PresetStore {
 public:
  explicit PresetStore(std::string path) : path_(std::move(path)) {}

  // Sorted by name, in byte order.
  std::vector<Preset> List();
  // Adds the preset or replaces the one of that name; the error says which rule it broke.
  base::Result<void> Set(Preset p);
  // Whether a preset of exactly that name was removed.
  base::Result<bool> Delete(std::string_view name);
  // Turns a request naming a preset into one for its base; true when it did.
  bool Apply(nlohmann::json& request);
  bool Apply(nlohmann::ordered_json& request);

 private:
  std::vector<Preset> load() const;
  base::Result<void> saveLocked(const std::vector<Preset>& all) const;

  const std::string path_;
  std::mutex mu_;
};

// GET and POST "/api/presets", DELETE "/api/presets/{name}".
void registerPresetRoutes(PresetStore& store, base::http::Mux& mux);

}  // namespace client

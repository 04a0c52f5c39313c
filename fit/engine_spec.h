// Described engines: inference servers that the system knows only from a record naming the
// program, its argument and environment templates, its health path and its claims. The
// client validates the records of its signed registry with Check and writes them into the
// engine descriptions file; the node and the conformance command read that file with
// ParseEngineSpecs, so one rule set decides everywhere.
//
//   auto specs = fit::ParseEngineSpecs(fileBytes);   // {"engines": [{...}, ...]}
//   if (!specs) return specs.error();                // "engine specs: ..."
//   const fit::EngineSpec& s = specs->at("whisper");
//
// Both functions are pure; the patterns they use are compiled once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace fit {

struct EngineSpec {
  std::string ID{};                  // "id"
  std::string Version{};             // "version"
  std::vector<std::string> Roles{};  // "roles"
  std::string Exe{};                 // "exe": a bare program name inside the install folder
  std::vector<std::string> Args{};   // "args": templates with placeholders
  std::vector<std::string> Env{};    // "env", omitted: "NAME=value" templates
  std::string HealthPath{};          // "health_path", omitted: empty means "/health"
  int64_t MaxParallel = 0;           // "max_parallel", omitted: 0 means not stated
  bool ResumeFast = false;           // "resume_fast", omitted
  std::string Determinism{};         // "determinism", omitted: "exact", "seeded", "none"
  bool Egress = false;               // "egress", omitted: such an engine is refused
  std::string License{};             // "license", omitted

  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const EngineSpec&, const EngineSpec&) = default;
};

// The roles a described engine may serve, in their fixed order.
const std::vector<std::string_view>& engineRoles();

// The placeholders that Args and Env may hold: "{host}", "{port}", "{model}", "{ctx}",
// "{parallel}".
bool knownPlaceholder(std::string_view braced);

// Every placeholder of `text` (a run of lower-case letters and underscores in braces),
// braces included, left to right.
std::vector<std::string_view> placeholdersOf(std::string_view text);

// Nothing when the description is acceptable; otherwise the first rule it breaks.
base::Result<void> Check(EngineSpec spec);

// The engines of an engine descriptions file by ID; one bad or repeated record fails the
// whole file.
base::Result<std::map<std::string, EngineSpec>> ParseEngineSpecs(std::string_view bytes);

}  // namespace fit

// Harness profiles: how a local model is driven when a coding tool talks to it (sampling
// defaults, thinking off, text added to the system prompt, a LoRA adapter, the limits of
// the advice notes, an off switch, a benchmark score).
//
//   auto profile = client::pickProfile(client::localProfiles(dir), model);
//   if (!profile.Off) body = client::applyProfile(body, profile);
//
// Profiles come from three lists, searched in order: the user's "harness-local.json",
// the signed client registry (`registryProfiles`, set once at start-up) and the built-in
// table. Within a list a digest match beats a name match; a whole list is searched before
// the next, so a local name match beats a registry digest.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "client/models/local_model.h"

namespace client {

// Limits of the advice notes; zero or too small means the default.
struct noteLimits {
  int64_t Loop = 0;
  int64_t EditBytes = 0;
  int64_t SameFile = 0;
  bool Off = false;        // no notes at all
  bool NoRunNote = false;  // no reminder to run the code
};

struct HarnessScore {
  std::string Suite{};
  double Train = 0, Held = 0, BaseTrain = 0, BaseHeld = 0;
};

struct HarnessProfile {
  std::vector<std::string> Match{};   // name fragments, letter case ignored
  std::vector<std::string> SHA256{};  // file digests, letter case ignored
  // Absent values are never filled in; a present 0 is.
  std::optional<double> Temperature{}, TopP{}, TopK{}, MinP{};
  std::string Thinking{};  // "off" turns the model's thinking off
  std::string SystemAppend{};
  noteLimits Notes{};
  std::string LoRA{};  // absolute, or relative to <data>/models
  double LoRAScale = 0;  // 1 when 0 or below
  bool Off = false;
  std::optional<HarnessScore> Score{};
};

void to_json(nlohmann::ordered_json& j, const HarnessProfile& p);
// A list of profiles as JSON text; an error for anything else.
base::Result<std::vector<HarnessProfile>> parseProfiles(std::string_view text);

// One profile of a list, or why the entry is not one.
base::Result<HarnessProfile> profileFromJSON(const nlohmann::ordered_json& entry);
// "harness-local.json" of the data folder, read afresh; empty when missing or damaged.
std::vector<HarnessProfile> localProfiles(const std::string& dataDir);

// The profiles of the signed registry held now; unset until the registry is built.
extern std::function<std::vector<HarnessProfile>()> registryProfiles;

const std::vector<HarnessProfile>& builtinProfiles();

// The range check a registry profile must pass.
base::Result<void> checkSigned(const HarnessProfile& p);

// The profile for the model, or the empty profile.
HarnessProfile pickProfile(const std::vector<HarnessProfile>& local, const LocalModel& model);

// A chat-completions body with the profile's values filled in; unchanged byte for byte
// when the profile is off, the body has no tools, or nothing changes.
std::string applyProfile(const std::string& body, const HarnessProfile& p);

// "--lora-scaled", the adapter's path and its scale, when the adapter file is there.
std::vector<std::string> loraArgs(const std::string& dataDir, const HarnessProfile& p);

// Encodes a changed request body the way both the profiles and the notes do: compact,
// members in order of their names, and the numbers of "messages" as doubles.
std::optional<std::string> encodeHarnessBody(const nlohmann::ordered_json& body);
// Whether the body has a "tools" member whose JSON text is at least 3 bytes ("[]" is not).
bool hasTools(const nlohmann::ordered_json& body);

}  // namespace client

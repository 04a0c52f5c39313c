// A harness profile: sampling values and advice for local models whose name or digest it
// matches. The signed client registry carries such profiles; only the record and the range
// check that registry profiles must pass are here so far.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace client {

struct HarnessScore {
  std::string Suite{};
  double Train = 0, Held = 0, BaseTrain = 0, BaseHeld = 0;
  void ReadJSON(const base::json::Reader& r);
};

struct HarnessProfile {
  std::vector<std::string> Match{};
  std::vector<std::string> SHA256{};
  std::optional<double> Temperature{}, TopP{}, TopK{}, MinP{};
  std::string Thinking{};
  std::string SystemAppend{};
  std::string LoRA{};
  double LoRAScale = 0;
  bool Off = false;
  std::optional<HarnessScore> Score{};

  void ReadJSON(const base::json::Reader& r);
  // The range check of a profile that arrives signed: it must match something, keep its
  // values in range and name no adapter (adapters are only for the local list).
  base::Result<void> checkSigned() const;
};

}  // namespace client

// The facts of one GPU, as the client's probing and the node's capability report carry them,
// and their normalisation: the vendor from the name, the compute capability from its written
// form or from the name, and the form factor.
//
//   fit::HWFacts f{.Name = "NVIDIA GeForce RTX 4090", .CC = "8.9"};
//   f.CCNum();   // 89
//   f.FormOf();  // "consumer"
//
// The build manifest (manifest.h) classifies facts into GPU classes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/json.h"

namespace fit {

struct HWFacts {
  // "nvidia", "amd", "intel", "apple", "cpu" or "other"; empty means derive it from the name.
  std::string Vendor{};
  std::string Name{};
  std::string CC{};   // NVIDIA compute capability as written ("8.9"); empty when unknown
  std::string GFX{};  // AMD graphics architecture; carried, not examined
  int64_t Driver = 0;  // driver major version; 0 when unknown
  bool Unified = false;
  bool MIG = false;  // a MIG partition of a larger NVIDIA card
  // "datacenter", "workstation", "mobile", "consumer", "mig" or "cpu"; empty means derive it.
  std::string Form{};
  int64_t TotalB = 0;

  // Compute capability as major × 10 + minor, 0 when unknown.
  int64_t CCNum() const;
  // The form factor: as given, or derived from the other facts and the name.
  std::string FormOf() const;

  // The JSON form below, as a record member, for the records that carry facts.
  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);

  friend bool operator==(const HWFacts&, const HWFacts&) = default;
};

// The JSON form, every member left out when empty, 0 or false.
nlohmann::ordered_json ToJSON(const HWFacts& f);

// "8.9" gives 89 and "12.0" gives 120; anything else 0.
int64_t parseCC(std::string_view cc);

// The vendor that a lower-cased device name shows.
std::string vendorOfName(std::string_view lowerName);

// The facts with the vendor filled in from the name and the unified flag of the devices
// known to share system memory.
HWFacts normalized(HWFacts f);

}  // namespace fit

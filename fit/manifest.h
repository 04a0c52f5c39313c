// The build manifest: which engine builds exist (backend, operating systems, minimum driver,
// compute-capability range) and the GPU classes (a match rule on the facts of one GPU, the
// builds the class may run, and a state for each role). It answers three questions:
//
//   const fit::Manifest& m = fit::DefaultManifest();
//   fit::Class c = m.Classify(facts);                       // "nvidia-ada", ...
//   auto builds = m.UsableBuilds(c, facts, "linux");        // in the class's preference
//   auto roles = m.RoleSet(c, facts, "public");             // one decision per role
//
// A signed engine registry may carry a newer manifest in the same JSON form; ParseManifest
// reads and checks it. A parsed manifest never changes and may be shared between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fit/classes.h"

namespace fit {

struct BuildSpec {
  std::string ID{};
  std::string Backend{};          // "cuda", "vulkan", "metal", "cpu"
  std::vector<std::string> OS{};  // "windows", "linux", "darwin"; empty means all
  int64_t MinDriver = 0;        // 0 means none
  int64_t CCMin = 0;            // 0 means none
  int64_t CCMax = 0;            // 0 means none
  std::string Note{};

  friend bool operator==(const BuildSpec&, const BuildSpec&) = default;
};

struct ClassMatch {
  std::string Vendor{};  // compared exactly
  int64_t CCMin = 0;
  int64_t CCMax = 0;
  std::string Form{};
  std::optional<bool> Unified{};
  std::optional<bool> MIG{};
  std::vector<std::string> NameHas{};  // one must occur in the lower-cased name

  friend bool operator==(const ClassMatch&, const ClassMatch&) = default;
};

// "ok", "derived", "untested", "gated" or "no".
using RoleState = std::string;

inline constexpr std::string_view kStateOK = "ok";
inline constexpr std::string_view kStateDerived = "derived";
inline constexpr std::string_view kStateUntested = "untested";
inline constexpr std::string_view kStateGated = "gated";
inline constexpr std::string_view kStateNo = "no";

// The roles a class may open, in the order of every answer about them.
std::span<const std::string_view> roleNames();

struct Class {
  std::string ID{};
  ClassMatch Match{};
  std::vector<std::string> Builds{};        // build IDs, preferred first
  std::map<std::string, RoleState> Roles{};  // a role absent counts as "no"
  std::string Notes{};

  friend bool operator==(const Class&, const Class&) = default;
};

struct RoleDecision {
  std::string Role{};
  RoleState State{};
  bool Allowed = false;
  std::string Reason{};  // empty when allowed

  friend bool operator==(const RoleDecision&, const RoleDecision&) = default;
};

struct Manifest {
  std::vector<BuildSpec> Builds{};
  std::vector<Class> Classes{};  // in the order they are tried

  // The first class whose rule matches, else a generic class for the vendor.
  Class Classify(const HWFacts& facts) const;
  // The builds of the class that the GPU may run on the operating system, preferred first.
  std::vector<BuildSpec> UsableBuilds(const Class& c, const HWFacts& facts,
                                      std::string_view os) const;
  // One decision per role name for the audience: "own", "invited", or "public".
  std::vector<RoleDecision> RoleSet(const Class& c, const HWFacts& facts,
                                    std::string_view audience) const;
};

base::Result<Manifest> ParseManifest(std::string_view bytes);

// The manifest built into the program, parsed once at start.
const Manifest& DefaultManifest();
// Its JSON text, for the fuzzers' seeds.
std::string_view defaultManifestText();

}  // namespace fit

/*
 * Classifies GPUs against the manifest in force and picks the engine class for the whole computer.
 * A GPU is first reduced to the facts that model fit takes; describe() and nvidiaOrVulkan() then
 * classify those facts against a private copy of the manifest, so a concurrent useClasses() cannot
 * change it halfway through a call. engineFor() runs the driver query only if a card needs it and
 * leaves the decision to nvidiaOrVulkan(), which takes the OS and driver text as arguments and
 * runs no tool.
 */
#include "client/gpu/gpu.h"

#include <dlfcn.h>

#include <cmath>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "fit/text.h"

namespace client {
namespace {

constexpr double kGiB = 1073741824.0;

// `mu` guards `m`: currentClasses() copies under a shared lock, useClasses() writes under an
// exclusive one.
struct InForce {
  std::shared_mutex mu;
  fit::Manifest m = fit::DefaultManifest();
};

// Built on first use and deliberately not deleted, so it stays valid while other statics are
// destroyed at exit.
InForce& inForce() {
  static InForce* f = new InForce();
  return *f;
}

bool hasAny(std::string_view s, std::initializer_list<std::string_view> pieces) {
  for (std::string_view p : pieces) {
    if (s.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// The whole number before the first "." of the trimmed text; 0 when there is none.
int driverMajor(std::string_view text) {
  text = base::TrimSpace(text);
  text = text.substr(0, text.find('.'));
  // Nine digits at most keep `n` within int. " 570.86.15\n" is trimmed, cut to "570" and gives
  // 570.
  if (text.empty() || text.size() > 9) return 0;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

fit::HWFacts GPU::facts() const {
  return fit::HWFacts{.Vendor = Vendor,
                      .Name = Name,
                      .CC = CC,
                      .Driver = Driver,
                      .TotalB = int64_t(std::trunc(VRAMGiB * kGiB))};
}

GPU GPU::describe() const {
  fit::Manifest m = currentClasses();
  fit::HWFacts f = facts();
  fit::Class c = m.Classify(f);
  GPU out = *this;
  out.Class = c.ID;
  // Cleared first, so describing a GPU twice does not double its roles.
  out.Roles.clear();
  for (const fit::RoleDecision& d : m.RoleSet(c, f, "public")) {
    out.Roles.push_back(RoleView{.Role = d.Role, .State = d.State, .Allowed = d.Allowed, .Reason = d.Reason});
  }
  return out;
}

nlohmann::ordered_json ToJSON(const GPU& g) {
  nlohmann::ordered_json o;
  o["name"] = g.Name;
  o["vendor"] = g.Vendor;
  if (g.VRAMGiB != 0) o["vram_gib"] = g.VRAMGiB;
  if (!g.CC.empty()) o["cc"] = g.CC;
  if (g.Driver != 0) o["driver"] = g.Driver;
  if (!g.Class.empty()) o["class"] = g.Class;
  if (!g.Roles.empty()) {
    nlohmann::ordered_json roles = nlohmann::ordered_json::array();
    for (const RoleView& r : g.Roles) {
      nlohmann::ordered_json v;
      v["role"] = r.Role;
      v["state"] = r.State;
      v["allowed"] = r.Allowed;
      if (!r.Reason.empty()) v["reason"] = r.Reason;
      roles.push_back(std::move(v));
    }
    o["roles"] = std::move(roles);
  }
  return o;
}

std::string plusV(const GPU& g) {
  std::string roles;
  for (const RoleView& r : g.Roles) {
    if (!roles.empty()) roles += ' ';
    roles += fmt::format("{{Role:{} State:{} Allowed:{} Reason:{}}}", r.Role, r.State, r.Allowed, r.Reason);
  }
  return fmt::format("{{Name:{} Vendor:{} VRAMGiB:{} CC:{} Driver:{} Class:{} Roles:[{}]}}", g.Name, g.Vendor,
                     g.VRAMGiB, g.CC, g.Driver, g.Class, roles);
}

std::string vendorOf(std::string_view name) {
  std::string n = fit::lowerASCII(name);
  // The first matching group wins. The blank in "ati " keeps "corporation" from counting as AMD.
  if (hasAny(n, {"nvidia", "geforce", "rtx", "quadro"})) return "nvidia";
  if (hasAny(n, {"amd", "radeon", "ati "})) return "amd";
  if (hasAny(n, {"intel", "arc "})) return "intel";
  if (hasAny(n, {"apple"})) return "apple";
  return "other";
}

std::string engineFor(const std::vector<GPU>& gpus, const Tools& t) {
  if (gpus.empty()) return "";
  std::string driverText;
  for (const GPU& g : gpus) {
    // One card without a driver is enough to ask, and one answer serves them all.
    if (g.Vendor == "nvidia" && g.Driver == 0) {
      driverText = driverVersion(t);
      break;
    }
  }
  return nvidiaOrVulkan(gpus, kOS, driverText);
}

std::string nvidiaOrVulkan(const std::vector<GPU>& gpus, std::string_view os, std::string_view driverText) {
  fit::Manifest m = currentClasses();
  const int fallback = driverMajor(driverText);
  int cuda = 0;
  for (const GPU& g : gpus) {
    if (g.Vendor != "nvidia") continue;
    fit::HWFacts f = g.facts();
    if (f.Driver == 0) f.Driver = fallback;
    std::vector<fit::BuildSpec> builds = m.UsableBuilds(m.Classify(f), f, os);
    // A single NVIDIA card that cannot start with CUDA decides for the computer: compute
    // capability 8.6 beside 5.0 gives "vulkan".
    if (builds.empty() || builds.front().Backend != "cuda") return "vulkan";
    ++cuda;
  }
  return cuda > 0 ? "cuda" : "vulkan";
}

fit::Manifest currentClasses() {
  InForce& f = inForce();
  // The returned copy is made before the lock is released.
  std::shared_lock lock(f.mu);
  return f.m;
}

void useClasses(const fit::Manifest& fromRegistry) {
  if (fromRegistry.Classes.empty()) return;
  InForce& f = inForce();
  std::unique_lock lock(f.mu);
  // Builds and classes change under one lock, so no reader pairs new builds with old classes. The
  // manifest's other members stay.
  f.m.Builds = fromRegistry.Builds;
  f.m.Classes = fromRegistry.Classes;
}

bool vulkanLoaderMissing() {
  void* h = ::dlopen("libvulkan.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (h == nullptr) return true;
  ::dlclose(h);
  return false;
}

}  // namespace client

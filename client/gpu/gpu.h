// The GPUs of this computer, their GPU class and standing per serving role, and the engine
// class ("cuda" or "vulkan") of the llama.cpp build the computer installs.
//
//   auto gpus = client::detectGPUs();          // nvidia-smi, then the kernel's DRM devices
//   for (auto& g : gpus) g = g.describe();      // Class and Roles, from the manifest in force
//   std::string engine = client::engineFor(gpus);
//
// NVIDIA cards come from nvidia-smi; every other adapter from /sys/class/drm. The manifest
// in force is the built-in one until a verified registry that carries GPU classes replaces
// it (useClasses); the classification rules themselves are model fit's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "client/gpu/tools.h"
#include "fit/manifest.h"

namespace client {

struct RoleView {
  std::string Role{};
  std::string State{};
  bool Allowed = false;
  std::string Reason{};
};

struct GPU {
  std::string Name{};
  std::string Vendor{};  // "nvidia", "amd", "intel", "apple" or "other"
  double VRAMGiB = 0;
  std::string CC{};      // as nvidia-smi prints it, "8.6"
  int Driver = 0;        // NVIDIA driver major version
  std::string Class{};
  std::vector<RoleView> Roles{};

  // The same GPU with its class and its standing on the public tier for every role.
  GPU describe() const;
  // The facts that model fit classifies.
  fit::HWFacts facts() const;
};

nlohmann::ordered_json ToJSON(const GPU& g);
// The GPU with its field names, as the probe prints it:
// "{Name:... Vendor:nvidia VRAMGiB:24 CC:8.6 Driver:570 Class: Roles:[]}".
std::string plusV(const GPU& g);

// The operating-system word of the builds this computer may run.
inline constexpr std::string_view kOS = "linux";

// The vendor word that an adapter name shows.
std::string vendorOf(std::string_view name);

// The NVIDIA cards from nvidia-smi, trying the field lists in order; none when it is missing
// or every list fails.
std::vector<GPU> nvidiaCards(const Tools& t = Tools{});
// Every GPU: the NVIDIA cards, then the other display controllers of the kernel.
std::vector<GPU> detectGPUs(const Tools& t = Tools{});

// "cuda", "vulkan", or empty for no GPU. The driver version is asked for only when an NVIDIA
// card came without one.
std::string engineFor(const std::vector<GPU>& gpus, const Tools& t = Tools{});
// "cuda" when every NVIDIA card's first usable build on `os` is a CUDA build and there is at
// least one such card; "vulkan" otherwise. `driverText` stands in for cards without a driver.
std::string nvidiaOrVulkan(const std::vector<GPU>& gpus, std::string_view os, std::string_view driverText);

// The manifest in force, copied under its lock.
fit::Manifest currentClasses();
// Puts a verified registry's builds and classes in force; does nothing when it has no classes.
void useClasses(const fit::Manifest& fromRegistry);

// Whether the Vulkan loader library cannot be loaded.
bool vulkanLoaderMissing();

}  // namespace client

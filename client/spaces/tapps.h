// App packages: the fourteen built-in apps, the apps installed under "apps" in the data
// folder (each "apps/<id>/tapp.json" and "apps/<id>/ui/index.html"), and the flagship page
// that four built-in apps show when they have no page on disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/catalog/tapp_spec.h"
#include "base/error.h"
#include "base/time.h"

namespace client {

struct InstalledTApp {
  agent::TAppManifest Manifest;
  std::vector<std::string> PermissionSummary;
  bool Builtin = false;
  base::Time InstalledAt;

  nlohmann::ordered_json ToJSON() const;
};

inline constexpr size_t kTAppPageLimit = 512 * 1024;

// The built-in rows in table order; the permission lines are made anew on each call.
std::vector<InstalledTApp> builtinTApps();
// Built-in and installed apps: installed first, then built-in, each by id; an installed
// app replaces a built-in row of its id, and of two folders with one id the later wins.
std::vector<InstalledTApp> listInstalledTApps(const std::string& data);
// Checks and writes one app; a blank page becomes the default page with the app's name.
base::Result<InstalledTApp> installTAppLocal(const std::string& data, std::string_view html,
                                             const agent::TAppManifest& manifest);
// The flagship page of `id`; nothing when the id has none.
std::optional<std::string> flagshipTAppHTML(std::string_view id);

}  // namespace client

namespace client {

// One flagship page's description.
struct flagshipTAppSpec {
  std::string id, icon, title, subtitle, accent, placeholder, action_label, system;
  std::vector<std::string> presets;
  bool has_audio = false;
};
// The page for `spec`; its JSON sits in the page's script with every "</" as "<\/".
std::string flagshipPage(const flagshipTAppSpec& spec);

}  // namespace client

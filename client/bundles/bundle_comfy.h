// Telling the ComfyUI installations on this computer where the bundle folder is, so they see
// its models without copies: one "tembra_models:" section is appended to each model-path
// configuration file, after a dated backup ("<file>.bak-YYYYMMDD-tembra"). Nothing already
// in a file is changed, and a file that has the section is left alone.
//
//   auto [msg, err] = client::registerComfy(dataDir + "/comfy-models");
//   out << msg << "\n";   // without an installation: the section to paste by hand
//
// Installations are found in the user's configuration folder: "ComfyUI" with its
// "extra_models_config.yaml", and "Comfy Desktop" whose "installations.json" lists the
// desktop installations.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace client {

// The messages of the files handled, joined by "\n", and the first error, after which no
// further file is touched.
std::pair<std::string, std::optional<base::Error>> registerComfy(const std::string& bundleDir);

// The configuration files to extend, user folder's first, then each desktop installation's.
std::vector<std::string> comfyTargets();

base::Result<std::string> addComfyBlock(const std::string& file, const std::string& bundleDir);

// The section: "tembra_models:", the quoted base_path, and one line per ComfyUI folder.
std::string comfyBlock(const std::string& bundleDir);

// The folders looked in; each gives a path or empty. Tests replace them.
std::function<std::string()>& comfyUserDir();
std::function<std::string()>& comfyDesktopDir();

}  // namespace client

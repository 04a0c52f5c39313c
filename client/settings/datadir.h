// Where the client keeps its data when "-data" does not say: the folder "Tembra" in the
// user's configuration folder. The earlier product kept it in "Duvra" there; that folder
// is renamed on the first start, unless the earlier client still runs and uses it.
//
//   auto config = client::userConfigDir();   // $XDG_CONFIG_HOME, else ~/.config
//   std::string data = client::defaultDataDir(*config, client::clientRunning);
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace client {

// $XDG_CONFIG_HOME when set (it must be an absolute path), else $HOME/.config.
base::Result<std::string> userConfigDir();

// The data folder inside `configDir`: the new folder when it exists or there is no old
// one; the old one, left where it is, while `oldClientRunning` (may be empty) says the
// earlier client still runs; otherwise the old folder renamed to the new name, or the old
// folder when the rename fails.
std::string defaultDataDir(const std::string& configDir, const std::function<bool()>& oldClientRunning);

}  // namespace client

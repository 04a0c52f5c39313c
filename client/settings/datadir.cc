/*
 * Works out the configuration folder from the environment, then chooses the data folder inside it,
 * renaming the earlier product's folder when that is possible.
 */
#include "client/settings/datadir.h"

#include <cstdio>
#include <cstdlib>

#include "base/fs.h"
#include "client/settings/brand.h"

namespace client {

base::Result<std::string> userConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A variable set to the empty string counts as unset.
  if (xdg != nullptr && *xdg != '\0') {
    if (*xdg != '/') return base::Error("path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return base::Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return base::fs::Join(home, ".config");
}

std::string defaultDataDir(const std::string& configDir, const std::function<bool()>& oldClientRunning) {
  const std::string fresh = base::fs::Join(configDir, kProductFolder);
  const std::string old = base::fs::Join(configDir, kOldProductFolder);
  // Decided before the callback is asked, so it runs only when there is a folder to move.
  if (base::fs::Exists(fresh) || !base::fs::Exists(old)) return fresh;
  if (oldClientRunning && oldClientRunning()) return old;
  // A failed rename falls back to the old folder, where the existing settings still are.
  if (std::rename(old.c_str(), fresh.c_str()) != 0) return old;
  return fresh;
}

}  // namespace client

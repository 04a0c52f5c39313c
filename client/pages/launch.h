// The coding tools that the main page can start, and the models offered for them.
#pragma once

#include <string>
#include <vector>

#include "client/pages/server.h"

namespace client {

struct LaunchTool {
  std::string id, name, command, install;  // command: the program looked for
};

// The five tools, in the order the page shows them.
const std::vector<LaunchTool>& launchTools();
// The network's models offered for launching, after "auto".
const std::vector<std::string>& launchNetworkModels();
// Whether the command is on PATH, or an executable file in "$NPM_CONFIG_PREFIX/bin".
bool launchToolFound(const std::string& command);
// The local models that may be launched: none unless the server has local engines and the
// local API is on; each name once, without the network models' names.
std::vector<std::string> launchLocalNames(Server& s);

}  // namespace client

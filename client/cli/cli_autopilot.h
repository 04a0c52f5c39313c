// `tembra autopilot`: the client's care of disk space and health from the terminal: where
// model files should live, what the clean-up would free, moving a model file to another
// volume, the autopilot mode, and the health and network checks. Only "mode" changes a
// setting; with a client running it goes through that client, which owns the settings.
//
//   client::cliAutopilot(store, {"clean", "--dry-run"}, std::cout, std::cerr);
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "client/cli/cli_share.h"
#include "client/settings/store.h"

namespace client {

// `args`: the words after "autopilot".
int cliAutopilot(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                 const cliReach& reach = {});

}  // namespace client

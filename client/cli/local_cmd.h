// `local`: the local API switch from the command line, through a running client when
// there is one (so it takes effect at once), else in the settings file.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "client/cli/running_client.h"
#include "client/settings/store.h"

namespace client {

// `args`: the words after "local". `addrs`: where a running client is looked for.
int cliLocalAPI(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                const std::vector<std::string>& addrs = clientAddrs());

}  // namespace client

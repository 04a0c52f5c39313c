// `local`: the local API switch from the command line, through a running client when
// there is one (so it takes effect at once), else in the settings file.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "client/clibase/running_client.h"
#include "client/settings/store.h"

namespace client {

// `args`: the words after "local". The running client is the one of the store's folder.
int cliLocalAPI(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace client

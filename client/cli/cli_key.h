// `tembra key list|create|rename|revoke|revoke-others`: the account's API keys, managed
// with this computer's key (or TEMBRA_API_KEY). Each subcommand makes one call and prints
// the platform's answer as it comes.
//
//   client::cliKey(store, {"create", "--note", "laptop"}, std::cout, std::cerr);
//
// The calls go straight to the configured gateway, without endpoint failover, but through
// Tor while the "tor" setting is on, as every other platform call of the command line.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "client/settings/store.h"

namespace client {

// `args`: the subcommand and its words (at least the subcommand).
int cliKey(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace client

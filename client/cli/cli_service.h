// `tembra service install|uninstall|status`: the client core as a systemd user service,
// started at login and restarted when it fails. The unit file is "tembra.service" in
// the user's unit folder ($XDG_CONFIG_HOME/systemd/user, else ~/.config/systemd/user);
// `systemctl --user` enables, starts, stops and disables it. Without a systemd user
// instance (no systemctl, or one that cannot reach the user's manager) every subcommand
// says so and ends with 1, changing nothing.
//
//   client::cliService(store, {"install"}, std::cout, std::cerr);
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "client/settings/store.h"

namespace client {

// `args`: the words after "service".
int cliService(Store& store, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The unit that starts `program` without a browser on the data folder `data` (both
// absolute paths).
std::string serviceUnit(const std::string& program, const std::string& data);

// The program a unit starts for the running one at `self`: in a versioned install the
// same program under the "current" link, which updates move; otherwise `self`.
std::string installedCore(const std::string& self);

// One argument of an ExecStart line, quoted so that systemd reads it back as it is.
std::string unitArg(const std::string& arg);

}  // namespace client

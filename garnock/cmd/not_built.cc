// Roles not in this build yet, behind subcommands whose command lines are built. Each
// says so and fails, so a script that calls one learns it at once instead of getting a
// silent success.
#include "garnock/cmd/role_commands.h"
#include "garnock/cmd/subcommands.h"

namespace garnock {

base::Result<void> verifierCmd(const std::vector<std::string>&) { return base::Error("not available in this build"); }

}  // namespace garnock

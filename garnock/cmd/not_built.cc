// Roles not in this build yet, behind subcommands whose command lines are built. Each
// says so and fails, so a script that calls one learns it at once instead of getting a
// silent success.
#include "garnock/cmd/role_commands.h"
#include "garnock/cmd/subcommands.h"

namespace garnock {

base::Result<void> cmdAPIShare(const base::Context&, const std::vector<std::string>&) {
  return base::Error("api-share: not available in this build");
}
base::Result<void> cmdAPIFingerprint(const base::Context&, const std::vector<std::string>&) {
  return base::Error("api-fingerprint: not available in this build");
}

}  // namespace garnock

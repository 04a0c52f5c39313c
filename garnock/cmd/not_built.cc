// Subcommands whose roles are not in this build yet. Each says so and fails, so a script
// that calls one learns it at once instead of getting a silent success.
#include <cstdio>

#include "garnock/cmd/role_commands.h"
#include "garnock/cmd/subcommands.h"

namespace garnock {
namespace {

int notAvailable(const char* word) {
  std::fprintf(stderr, "%s: not available in this build\n", word);
  return 1;
}

}  // namespace

int cmdInvite(const Args&) { return notAvailable("invite"); }
int cmdPayouts(const Args&) { return notAvailable("payouts"); }

// The roles behind subcommands whose wrappers are built.
base::Result<void> verifierCmd(const std::vector<std::string>&) { return base::Error("not available in this build"); }
base::Result<void> cmdAPIShare(const base::Context&, const std::vector<std::string>&) {
  return base::Error("api-share: not available in this build");
}
base::Result<void> cmdAPIFingerprint(const base::Context&, const std::vector<std::string>&) {
  return base::Error("api-fingerprint: not available in this build");
}

}  // namespace garnock

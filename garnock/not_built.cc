// Subcommands whose roles are not in this build yet. Each says so and fails, so a script
// that calls one learns it at once instead of getting a silent success.
#include <cstdio>

#include "garnock/subcommands.h"

namespace garnock {
namespace {

// The message goes to stderr, so a script capturing stdout gets no stray text. For example, "orgs"
// prints "orgs: not available in this build" and returns 1.
int notAvailable(const char* word) {
  std::fprintf(stderr, "%s: not available in this build\n", word);
  return 1;
}

}  // namespace

// These definitions satisfy the linker for each subcommand. When a role is added, its line here
// must go in the same change, or the function is defined twice.
int cmdOrgs(const Args&) { return notAvailable("orgs"); }
int cmdSeal(const Args&) { return notAvailable("seal"); }
int cmdToken(const Args&) { return notAvailable("token"); }
int cmdTrust(const Args&) { return notAvailable("trust"); }
int cmdProbe(const Args&) { return notAvailable("probe"); }
// Ignores its arguments like the others, so no flag is parsed and no node is started.
int cmdServe(const Args&) { return notAvailable("serve"); }
int cmdInvite(const Args&) { return notAvailable("invite"); }
int cmdLimits(const Args&) { return notAvailable("limits"); }
int cmdRevoke(const Args&) { return notAvailable("revoke"); }
// The word is spelled out by hand because it does not follow from the function's name: this one
// has no hyphen, while cmdAPIShare prints "api-share".
int cmdAPIKey(const Args&) { return notAvailable("apikey"); }
int cmdAudits(const Args&) { return notAvailable("audits"); }
int cmdCredits(const Args&) { return notAvailable("credits"); }
int cmdPayouts(const Args&) { return notAvailable("payouts"); }
int cmdScaling(const Args&) { return notAvailable("scaling"); }
int cmdPresence(const Args&) { return notAvailable("presence"); }
int cmdSimulate(const Args&) { return notAvailable("simulate"); }
int cmdVerifier(const Args&) { return notAvailable("verifier"); }
// The printed word is the only thing that differs between these functions, so a wrong one would
// mislead the user without failing the build.
int cmdKEKInit(const Args&) { return notAvailable("kek-init"); }
int cmdMachines(const Args&) { return notAvailable("machines"); }
int cmdManifest(const Args&) { return notAvailable("manifest"); }
int cmdAPIShare(const Args&) { return notAvailable("api-share"); }
int cmdListGPUs(const Args&) { return notAvailable("list-gpus"); }
int cmdRootInit(const Args&) { return notAvailable("root-init"); }
int cmdController(const Args&) { return notAvailable("controller"); }
int cmdCatalogPut(const Args&) { return notAvailable("catalog-put"); }
int cmdConformance(const Args&) { return notAvailable("conformance"); }
int cmdIntermediate(const Args&) { return notAvailable("intermediate"); }
int cmdCatalogDelete(const Args&) { return notAvailable("catalog-delete"); }
int cmdMonthlyReport(const Args&) { return notAvailable("monthly-report"); }
int cmdAPIFingerprint(const Args&) { return notAvailable("api-fingerprint"); }

}  // namespace garnock

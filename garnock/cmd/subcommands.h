// Every subcommand of `garnock`. Each parses its own flags from the arguments after its
// word and returns the process exit code.
#pragma once

#include <string>
#include <vector>

namespace garnock {

using Args = std::vector<std::string>;

int cmdID(const Args& args);
int cmdOrgs(const Args& args);
int cmdSeal(const Args& args);
int cmdToken(const Args& args);
int cmdTrust(const Args& args);
int cmdProbe(const Args& args);
// Hands over to a long-running role once its flags are read, and maps that role's result onto the
// exit code.
int cmdServe(const Args& args);
int cmdInvite(const Args& args);
int cmdLimits(const Args& args);
int cmdRevoke(const Args& args);
int cmdAPIKey(const Args& args);
int cmdAudits(const Args& args);
int cmdCredits(const Args& args);
// Lists payouts when no action is given. A decision the controller refuses, such as an approval
// during the cooling-down time, exits with 1 and an error on stderr.
int cmdPayouts(const Args& args);
int cmdScaling(const Args& args);
int cmdPresence(const Args& args);
// A request for help reaches the wrapper as the error base::flag::ErrHelp, which sets it apart
// from a failed run.
int cmdSimulate(const Args& args);
int cmdVerifier(const Args& args);
int cmdKEKInit(const Args& args);
int cmdMachines(const Args& args);
int cmdManifest(const Args& args);
int cmdAPIShare(const Args& args);
int cmdListGPUs(const Args& args);
int cmdRootInit(const Args& args);
int cmdController(const Args& args);
int cmdCatalogPut(const Args& args);
int cmdConformance(const Args& args);
int cmdIntermediate(const Args& args);
int cmdCatalogDelete(const Args& args);
int cmdMonthlyReport(const Args& args);
int cmdAPIFingerprint(const Args& args);

}  // namespace garnock

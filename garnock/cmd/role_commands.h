// The roles that `serve`, `simulate`, `verifier`, `api-share` and `api-fingerprint` hand
// over to once their command lines are read. Their subcommand wrappers (cmd_roles.cc) map
// each result onto the exit code.
#pragma once

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "fit/engine_spec.h"
#include "garnock/node/serve.h"

namespace garnock {

// The scaling simulator; writes its results to `out`. Its flag set's help answer is
// base::flag::ErrHelp.
base::Result<void> simulateCmd(const std::vector<std::string>& args, std::FILE* out);
// The attestation verifier service.
base::Result<void> verifierCmd(const std::vector<std::string>& args);
// The API-sharing provider, until `ctx` ends, and its upstream check.
base::Result<void> cmdAPIShare(const base::Context& ctx, const std::vector<std::string>& args);
base::Result<void> cmdAPIFingerprint(const base::Context& ctx, const std::vector<std::string>& args);

}  // namespace garnock

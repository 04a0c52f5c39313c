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

namespace garnock {

// The node's settings, filled from the `serve` flags.
struct serveConfig {
  std::map<std::string, std::string> engines;
  std::string refModel;
  std::string controller;
  std::string frontsSeed;
  bool autoPath = false;
  std::string keyPath;
  std::string name;
  int port = 0;
  std::string ledger;
  std::string caPath;
  std::string joinToken;
  std::string installDir;
  std::string attestVerifiers;
  std::string attestGPUCmd;
  std::string attestTSM;
  bool attestE2E = false;
  bool search = false;
  std::map<std::string, fit::EngineSpec> specs;
  std::string engineRoot;
  bool comfyKeep = false;
  bool ownOnly = false;
  std::string ownModels;
  std::string modelDir;
  double maxModelGiB = 0;
  int64_t shareMB = 0;
  bool noModelBench = false;
  std::string country;
  std::string relay;
};

// The node role; returns when the node stops.
base::Result<void> serve(const base::Context& ctx, const serveConfig& cfg);
// The scaling simulator; writes its results to `out`. Its flag set's help answer is
// base::flag::ErrHelp.
base::Result<void> simulateCmd(const std::vector<std::string>& args, std::FILE* out);
// The attestation verifier service.
base::Result<void> verifierCmd(const std::vector<std::string>& args);
// The API-sharing provider, until `ctx` ends, and its upstream check.
base::Result<void> cmdAPIShare(const base::Context& ctx, const std::vector<std::string>& args);
base::Result<void> cmdAPIFingerprint(const base::Context& ctx, const std::vector<std::string>& args);

// Fronts as "host:port" items: comma-separated, blanks trimmed, empty items and repeats
// dropped, order kept.
std::vector<std::string> splitAddrs(std::string_view list);

}  // namespace garnock

// `garnock serve`: the node role. The command line (garnock/cmd) fills one serveConfig and
// hands it to serve, which enrols (or resumes) the node's identity, probes the machine,
// registers it with the controller and then runs the assignment loop until a stop signal
// or a revoked identity ends it.
//
//   serveConfig c{.engines = {{"cpu", "/opt/llama"}}, .refModel = "ref.gguf", ...};
//   if (auto ok = serve(base::Background(), c); !ok) fail(ok.error());
//
// An interrupt drains the engine's requests for up to 60 seconds; a terminate signal is
// the quick stop, which cuts every drain to 2 seconds.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "fit/engine_spec.h"
#include "garnock/node/engines/llama_launch.h"

namespace garnock {

// The node's settings, filled from the `serve` flags and read-only afterwards.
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
  std::string tunnelListen;  // "-tunnel-listen": host:port of a pipeline worker's tunnel
};

// The node role; returns when the node stops (no error after a stop signal).
base::Result<void> serve(const base::Context& ctx, const serveConfig& cfg);

}  // namespace garnock

// Test support: the independent sender and reader of end-to-end requests (e2e_peer.mjs on
// @hpke/core), which takes its labels from e2e/labels.json as the chat page does. Tests
// hand it a list of steps (see the script's head) and get the list of results:
//
//   auto sealed = standin::peers::E2E({{{"op", "seal"}, {"pub", pub}, {"v", 2}, ...}});
//   if (!sealed) FAIL() << sealed.error().message();
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/proc.h"

namespace standin::peers {

// Fails when the peers are not installed (scripts/install-test-peers), node fails, or its
// output is not JSON.
inline base::Result<nlohmann::ordered_json> E2E(nlohmann::ordered_json steps) {
  const std::string dir = PEERS_DIR;
  if (!base::fs::Exists(dir + "/node_modules/@hpke/core")) {
    return base::Error("test peers are missing: run scripts/install-test-peers " + dir + "/..");
  }
  auto script = base::fs::ReadFile(std::string(PEER_SCRIPTS_DIR) + "/e2e_peer.mjs");
  if (!script) return script.error();
  base::proc::Command node{.path = "node", .dir = dir};
  node.args = {"--input-type=module", "-e", *script};
  node.input = base::proc::Input::kBytes;
  node.stdinBytes = nlohmann::ordered_json{{"labels", E2E_LABELS_FILE}, {"steps", std::move(steps)}}.dump();
  node.output = base::proc::Output::kCombined;
  auto r = base::proc::Run(base::Background(), node);
  if (!r.ok()) return base::Error("e2e peer: " + r.output);
  auto out = base::json::Parse(r.output);
  if (!out) return out.error().wrap("e2e peer output");
  return *out;
}

}  // namespace standin::peers

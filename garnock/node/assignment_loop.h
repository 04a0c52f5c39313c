// The node's control loop: every 2 seconds it asks the controller what to serve, keeps,
// replaces or releases the current assignment, opens its weights and node API, and
// reports failures. The loop alone owns the current assignment and what belongs to it.
//
//   assignmentLoop loop(cfg, links, key, nodeID, endpoint, quickStop);
//   auto err = loop.run(ctx);       // until ctx ends, or errIdentityRevoked
//
// The engines themselves (kinds, supervisor, swap handler, offline cache, bench) live in
// garnock/node/engines; the loop only drives them.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "garnock/node/engines/assignment_cache.h"
#include "garnock/node/engines/llama_launch.h"
#include "garnock/node/engines/model_bencher.h"
#include "garnock/node/engines/supervisor.h"
#include "garnock/node/engines/swap_handler.h"
#include "garnock/node/links.h"
#include "garnock/node/models/model_fetcher.h"
#include "garnock/node/node_api.h"
#include "garnock/node/pipeline/tunnel.h"
#include "garnock/node/serve.h"
#include "garnock/node/weights.h"
#include "garnock/records/records.h"

namespace garnock {

// Requests for a pass now, such as a relay switch: one slot, so a push never waits and a
// push into a full slot is dropped (the one pass serves both).
class passQueue {
 public:
  void push();
  // Waits `d` on `clock`, or less when a push comes or one is waiting; true when `ctx` ended.
  bool wait(const base::Context& ctx, base::Duration d, const base::Clock& clock);

 private:
  std::mutex mu_;
  bool full_ = false;
  base::CancelFunc wake_;  // ends the current wait
};

class assignmentLoop {
 public:
  assignmentLoop(const serveConfig& c, const links& l, std::string key, std::string nodeID, std::string endpoint,
                 const std::atomic<bool>& quickStop, swapHandler& swap,
                 const base::Clock& clock = base::SystemClock());
  ~assignmentLoop();

  // Passes every 2 seconds, and at once on a push into `passes`, until `ctx` ends (no
  // error) or the identity is revoked; the current assignment is released before it returns.
  base::Result<void> run(const base::Context& ctx);
  // One pass; an error only for a revoked identity.
  base::Result<void> pass(const base::Context& ctx);
  void releaseAssignment();

  const std::optional<Assignment>& current() const { return current_; }

  // The owner's own model files (bare file name -> absolute path), set before run.
  std::map<std::string, std::string> ownFiles;
  // Where a worker's tunnel listens for heads on other machines; empty: 127.0.0.1 at the
  // node's port, for heads on this machine.
  std::string tunnelAddr;
  passQueue* passes = nullptr;  // set before run; none: the 2-second tick alone

 private:
  void accept(const base::Context& ctx, Assignment a);
  void acceptWorker(Assignment a, const std::string& dir);
  void serveCurrent(const base::Context& ctx);
  void report(const base::Context& ctx, const std::string& model, const std::string& reason, bool logFailure = true);
  base::Duration drainTime() const;

  const serveConfig& c_;
  const links& l_;
  std::string key_, nodeID_, endpoint_;
  const std::atomic<bool>& quick_;
  const base::Clock& clock_;

  std::optional<Assignment> current_;
  std::unique_ptr<weights> weights_;
  std::unique_ptr<nodeAPI> api_;
  std::unique_ptr<supervisor> sup_;
  std::unique_ptr<modelBencher> bencher_;
  // The access key of the assignment's engine: each start sets a fresh one; the health
  // check, the bench and the node API read it.
  std::shared_ptr<engineKey> engineKey_ = std::make_shared<engineKey>();
  std::string engineBase_;  // the engine's address and the path of its routes
  std::unique_ptr<modelFetcher> fetcher_;  // only with "-model-dir"
  swapHandler& swap_;
  assignmentCache cache_;
  base::Time since_{};
  base::Time lastProgress_{};
  // A pipeline worker's tunnel listener and the thread serving it, the private network
  // of its RPC server (null where the system has none); a head's entrances.
  std::unique_ptr<tcpListener> tunnelListener_;
  std::shared_ptr<const base::PrivateNet> rpcNet_;
  std::thread tunnelServer_;
  std::function<void()> closeEntrances_;
};

// The identity of an engine: two assignments with equal keys are the same engine, however
// their file, context length or arguments differ.
std::string assignmentKey(const std::optional<Assignment>& a);

}  // namespace garnock

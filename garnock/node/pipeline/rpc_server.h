// The worker's RPC server, its health rule, and the identity of an assignment that a head
// restarts on. The RPC protocol has no key, and whoever reaches the server uses the
// machine unmetered, so it listens inside a network of its own that only the node's
// user can enter (base::PrivateNet); the tunnels and the health rule dial into it.
//
//   auto net = rpcNetwork();   // null where the system has no user namespaces
//   auto proc = startRPCServer(buildDir, 19101 + 1000, a.Device, a.RPCCache, epoch, net.get());
//   bool up = workerHealthy({"127.0.0.1:20101", net}, proc->get());
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/private_net.h"
#include "garnock/node/engines/engine_proc.h"
#include "garnock/node/pipeline/tunnel.h"
#include "garnock/records/records.h"

namespace garnock {

// When this node's RPC server last started, nanoseconds since the Unix epoch; reported as
// the worker instance's epoch so that a head notices a restarted worker.
extern std::atomic<int64_t> rpcEpoch;

std::vector<std::string> rpcServerArgs(int port, const std::string& device, bool cache);

// A fresh private network for one worker assignment's RPC server; null, with one warning
// in the node's log, where the system allows none: the server then listens on this
// machine's loopback as it would without, which every local user can reach.
std::shared_ptr<const base::PrivateNet> rpcNetwork();

// Runs "ggml-rpc-server" from `dir` when the build has one, else "rpc-server", inside
// `net` when given; stores the start time in `epoch` once it runs.
base::Result<std::unique_ptr<engineProc>> startRPCServer(const std::string& dir, int port, const std::string& device,
                                                         bool cache, std::atomic<int64_t>& epoch,
                                                         const base::PrivateNet* net = nullptr);

// Up when the RPC server answers at `server`, or else while its process runs and carries
// a tunnel (a busy server may be slow to accept).
bool workerHealthy(const tunnelTarget& server, const engineProc* proc);

// The text that changes whenever the running engine must be restarted: model, engine,
// role, head and every ready worker's address and epoch. Empty for no assignment.
std::string assignmentKey(const Assignment* a);

}  // namespace garnock

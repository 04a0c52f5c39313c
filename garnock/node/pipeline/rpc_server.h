// The worker's RPC server, its health rule, and the identity of an assignment that a head
// restarts on.
//
//   auto proc = startRPCServer(buildDir, 19101 + 1000, a.Device, a.RPCCache, epoch);
//   bool up = workerHealthy(19101 + 1000, proc->get());
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "garnock/node/engines/engine_proc.h"
#include "garnock/records/records.h"

namespace garnock {

// When this node's RPC server last started, nanoseconds since the Unix epoch; reported as
// the worker instance's epoch so that a head notices a restarted worker.
extern std::atomic<int64_t> rpcEpoch;

std::vector<std::string> rpcServerArgs(int port, const std::string& device, bool cache);

// Runs "ggml-rpc-server" from `dir` when the build has one, else "rpc-server"; stores the
// start time in `epoch` once it runs.
base::Result<std::unique_ptr<engineProc>> startRPCServer(const std::string& dir, int port, const std::string& device,
                                                         bool cache, std::atomic<int64_t>& epoch);

// Up when the RPC server answers on 127.0.0.1:`port`, or else while its process runs and
// carries a tunnel (a busy server may be slow to accept).
bool workerHealthy(int port, const engineProc* proc);

// The text that changes whenever the running engine must be restarted: model, engine,
// role, head and every ready worker's address and epoch. Empty for no assignment.
std::string assignmentKey(const Assignment* a);

}  // namespace garnock

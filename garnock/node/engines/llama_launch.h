// Starting a llama.cpp server for an assignment, and the health check of every engine that
// serves HTTP. The llama.cpp engine kind calls startEngine from its start; the supervisor
// owns the process it returns.
//
//   auto proc = startEngine(buildDir, "/models/m.gguf", false, {}, 19101, assignment);
//   bool up = healthy(ctx, "http://127.0.0.1:19101");
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "garnock/node/engines/engine_proc.h"
#include "garnock/records/records.h"

namespace garnock {

// Threads for an engine that runs on the CPU ("-cpu-threads"); 0 means half of this
// machine's.
extern std::atomic<int> cpuThreads;

// The server's command line: model, offload, address, slots and context, the entry's own
// arguments when they pass the argument table, embeddings, CPU threads and a pipeline
// head's tunnels. `logicalCPUs` is this machine's count of logical processors.
std::vector<std::string> engineArgs(const std::string& model, const std::vector<std::string>& rpc, int port,
                                    const Assignment& a,
                                    unsigned logicalCPUs = std::thread::hardware_concurrency());

// Runs `dir`/llama-server with engineArgs, the server's settings in its environment (no
// memory mapping when `noMmap`), limited to the assignment's cards, with its output in a
// 2048-byte tail. A start error is returned unchanged.
base::Result<std::unique_ptr<engineProc>> startEngine(const std::string& dir, const std::string& model, bool noMmap,
                                                      const std::vector<std::string>& rpc, int port,
                                                      const Assignment& a);

// The environment startEngine gives the server.
std::vector<std::string> engineEnv(bool noMmap, const Assignment& a);

// True only when GET base + "/health" answers 200 within 2 seconds.
bool healthy(const base::Context& ctx, const std::string& base);

}  // namespace garnock

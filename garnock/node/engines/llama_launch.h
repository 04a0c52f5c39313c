// Starting a llama.cpp server for an assignment, and the health check of every engine that
// serves HTTP. The llama.cpp engine kind calls startEngine from its start; the supervisor
// owns the process it returns.
//
//   auto key = std::make_shared<engineKey>();
//   auto proc = startEngine(buildDir, "/models/m.gguf", false, {}, 19101, assignment, *key);
//   bool up = healthy(ctx, "http://127.0.0.1:19101", key->get());
//
// Each start gives the server a fresh access key (the launch policy's); the holder hands
// it to every caller of the port: the health check, the bench, the node's proxy.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "garnock/node/engines/engine_proc.h"
#include "garnock/records/records.h"
#include "llamacpp/launch_policy.h"

namespace garnock {

// The access key of the engine that now runs on a port: each start sets a fresh one, and
// every caller of the port reads it for each request. Empty for an engine that takes none.
class engineKey {
 public:
  void set(std::string key) {
    std::lock_guard lock(mu_);
    key_ = std::move(key);
  }
  std::string get() const {
    std::lock_guard lock(mu_);
    return key_;
  }

 private:
  mutable std::mutex mu_;
  std::string key_;
};

// Threads for an engine that runs on the CPU ("-cpu-threads"); 0 means half of this
// machine's at most, as many of them as generate fastest.
extern std::atomic<int> cpuThreads;

// The most threads the node's work on the processor takes of this machine: the
// "-cpu-threads" setting when it is above 0, otherwise half of the logical processors, at
// least 1, so that a lent machine keeps the rest for its owner.
int cpuLimit(int logicalCPUs = llamacpp::LogicalCPUs());

// The threads of the assignment's engine from the build in `dir`. On the processor the
// setting wins when there is one; otherwise the generation and prompt threads are those
// that measure fastest for the model within cpuLimit (once per build and model for the
// life of the node), or cpuLimit when the build cannot measure. An engine on GPUs, an
// embedding engine and a pipeline head are not measured.
llamacpp::Threads engineThreads(const std::string& dir, const std::string& model, const std::vector<std::string>& rpc,
                                const Assignment& a);

// The server's command line: model, offload, address, slots and context, the entry's own
// arguments when they pass the argument table, embeddings, the launch policy's thread
// arguments and a pipeline head's tunnels.
std::vector<std::string> engineArgs(const std::string& model, const std::vector<std::string>& rpc, int port,
                                    const Assignment& a, const std::vector<std::string>& threadArgs = {});

// Runs `dir`/llama-server with engineArgs and engineThreads, the server's settings, the
// passive wait and a fresh access key (set into `key`) in its environment (no memory
// mapping when `noMmap`), limited to the assignment's cards, with its output in a
// 2048-byte tail. A start error is returned unchanged.
base::Result<std::unique_ptr<engineProc>> startEngine(const std::string& dir, const std::string& model, bool noMmap,
                                                      const std::vector<std::string>& rpc, int port,
                                                      const Assignment& a, engineKey& key);

// The environment startEngine gives the server, with its `access` entries (the key).
std::vector<std::string> engineEnv(bool noMmap, const Assignment& a, const std::vector<std::string>& access = {});

// True only when GET base + "/health" answers 200 within 2 seconds; `key`, when not
// empty, goes with it.
bool healthy(const base::Context& ctx, const std::string& base, const std::string& key = "");

}  // namespace garnock

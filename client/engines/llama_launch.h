// Starting and stopping one llama.cpp server ("llama-server") for one local model.
//
// The server runs as a child tied to the client (it ends when the client ends) on a free
// loopback port, with its output appended to "local-engine.log" in the data folder after a
// header line the client writes first. A start is done when the server answers "/health"
// with 200; llama.cpp answers 503 while it loads the model. The engine pool
// (LocalRunner::ensure) starts processes through `launch`; the health wait and the stop
// serve the helper servers as well. Each start gets a fresh access key from the launch
// policy; every request to the process carries it (engineRequest), since without it the
// server answers nobody, neither another program nor a page.
//
// Installed builds lie in <data>/llama/<class>/llama-server, one folder per engine class;
// the client's own CPU build in llama/cpu beside its program serves when there is none.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/proc.h"
#include "base/time.h"
#include "client/models/gguf.h"
#include "client/models/local_model.h"

namespace client {

// One running engine process.
struct localProc {
  std::string model;  // the local model's name, also the server's alias
  bool embed = false;
  int ctx = 0;     // the context size it was started with
  int maxCtx = 0;  // the model's trained context length, or ctx when unknown
  int threads = 0;   // the generation threads it was started with
  int batch = 0;     // and its prompt threads
  std::string base;  // "http://127.0.0.1:<port>"
  // The key every request to the server carries ("Authorization: Bearer <key>"); empty
  // for a server that takes none.
  std::string key;
  std::unique_ptr<base::proc::Process> cmd;
  // Ends once the process has ended; ended only by the process's exit waiter.
  base::Context done;

  // Owned by the pool, changed only under its lock.
  int active = 0;
  base::Time used;
  base::Duration keepAlive;
  bool keepSet = false;
};

inline const base::Error& ErrEngineExited =
    base::Sentinel("local engine exited while loading the model; see local-engine.log");
inline const base::Error& ErrEngineSlow = base::Sentinel("local engine did not load the model in time");
inline const base::Error& ErrNoEngine =
    base::Sentinel("no local engine yet: llama-server is downloaded the first time the node starts");

// How long a server may take to load its model.
inline constexpr base::Duration kHealthWait = base::kSecond * 300;

// The context to start with and the largest the model allows: 8192 when nothing was asked
// for, otherwise the request raised to at least 256; lowered to the trained length when
// the header gives one, which is then the largest; otherwise the largest is the context.
std::pair<int, int> engineCtx(int requested, bool headerRead, const ggufInfo& info);

// The arguments that depend on the mode and the model, after the fixed ones.
std::vector<std::string> engineArgs(bool headerRead, bool embed, int ctx, const ggufInfo& info,
                                    const LocalModel& model);

// The whole argument list for a server on `port`; the launch policy's thread arguments
// come last.
std::vector<std::string> serverArgs(const LocalModel& model, int port, int ctx, std::vector<std::string> modeArgs,
                                    const std::vector<std::string>& threadArgs = {});

// Starts `cmd` tied to the client with its exit waiter; the record's `done` ends when the
// process ends. Its output is appended to the log file at `logPath` (created 0644 as the
// file creation mask leaves it: owner-only in the client) after the line `header`; when
// the log cannot be opened the output is discarded.
base::Result<std::shared_ptr<localProc>> startEngine(const std::string& logPath, const std::string& header,
                                                     base::proc::Command cmd);

// The current local time as RFC 3339 with seconds and zone, as the log headers print it.
std::string localTimeText();

// A request to the process at `path`, with its key when it has one.
base::http::ClientRequest engineRequest(const localProc& p, std::string_view method, std::string_view path);

// Waits until the process answers GET "/health" with 200, polling every 300 ms; fails
// with the context's error, ErrEngineExited when the process ends first, or ErrEngineSlow
// after `limit`.
base::Result<void> waitHealthy(const base::Context& ctx, const localProc& p, base::Duration limit = kHealthWait);
// The same wait on another path, with the caller's errors for an exit and for the limit.
base::Result<void> waitAnswering(const base::Context& ctx, const localProc& p, std::string_view path,
                                 base::Duration limit, const base::Error& exitedErr, const base::Error& slowErr);

// Starts a child server with `start(port)` on a port from `pick` and waits for `ready`.
// The port was free when it was picked, but any program may bind it before the child
// does, and the child then ends at once: when the port is held by someone else after
// such an end, the child gets a start on another, up to three in all. Any other failure
// is the child's own; a child that failed to get ready is stopped.
base::Result<std::shared_ptr<localProc>> startOnPickedPort(
    const std::function<int()>& pick, const std::function<base::Result<std::shared_ptr<localProc>>(int)>& start,
    const std::function<base::Result<void>(const localProc&)>& ready);

// Ends the process and its children and waits up to 5 seconds for its end.
void stopProc(const localProc& p);

// Whether the process has ended, without waiting.
bool exited(const localProc& p);

// The first installed server program, for the classes "cuda", "vulkan", "metal", "cpu"
// in that order, else the one the client ships (shippedEngineDir); ErrNoEngine when there
// is none.
base::Result<std::string> findLlamaServer(const std::string& dataDir);

}  // namespace client

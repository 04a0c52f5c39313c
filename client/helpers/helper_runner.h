// The on-demand runner of one kind of helper program (speech recognition, speech
// synthesis, pictures): at most one process of the kind, started by the first request that
// needs it, shared by the later ones, stopped once nobody has used it for the idle span,
// and started again by the next request.
//
//   client::helperRunner runner;               // no process yet
//   auto answer = runner.post(ctx, launch, idle, "/v1/audio/speech", "application/json", body);
//   if (!answer) return answer.error();        // the launch or the send failed
//   ...                                        // read the answer; closing it releases the helper
//   runner.Stop();                             // at shutdown
//
// Locks: `start` is held for the whole of one `ensure`, so launches of a kind happen one
// after another and a request that finds no process waits for the launch under way;
// `mu` guards the current process, the count of requests holding it and when it was last
// used, and is never held during a launch, an exchange or a stop. Order: `start` before
// `mu`. The idle check runs on `Clock` as one background task per runner, armed by a
// release; it never stops a helper that is held or was used within the idle span.
//
// The runner must outlive the answers it hands out.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "client/engines/llama_launch.h"
#include "client/engines/local_answer.h"

namespace client {

// The idle span used when an owner sets none (zero or below).
inline constexpr base::Duration kHelperIdle = base::kSecond * 300;

// Starts one helper process and waits until it is ready.
using helperLaunch = std::function<base::Result<std::shared_ptr<localProc>>(const base::Context&)>;

// A helper's answer body: reading goes to the helper's body; the first close runs `done`
// (the release of the helper), later closes release nothing more.
class asrBody : public answerBody {
 public:
  asrBody(std::unique_ptr<answerBody> inner, std::function<void()> done)
      : inner_(std::move(inner)), done_(std::move(done)) {}
  ~asrBody() override { Close(); }
  base::Result<size_t> Read(char* buf, size_t n) override { return inner_->Read(buf, n); }
  void Close() override;

 private:
  std::unique_ptr<answerBody> inner_;
  std::once_flag once_;
  std::function<void()> done_;
};

class helperRunner {
 public:
  helperRunner() = default;
  // Ends the idle check and stops the helper.
  ~helperRunner();
  helperRunner(const helperRunner&) = delete;
  helperRunner& operator=(const helperRunner&) = delete;

  // The clock of the idle span; set before the first request.
  const base::Clock* Clock = &base::SystemClock();

  // The running helper, launched when there is none or the last one has exited. A failed
  // launch is returned as it is and leaves the record as it was.
  base::Result<std::shared_ptr<localProc>> ensure(const base::Context& ctx, const helperLaunch& launch);
  // One POST of `body` to the helper's `path`; the answer is returned whatever its status,
  // and closing its body releases the helper.
  base::Result<LocalAnswer> post(const base::Context& ctx, const helperLaunch& launch, base::Duration idle,
                                 const std::string& path, const std::string& contentType, std::string body);
  // Counts one request more on the helper.
  void hold();
  // Counts one request fewer and arms the idle check.
  void release(base::Duration idle);
  // Stops `p` when it is still the current helper, nobody holds it and it has been unused
  // for `idle`. Otherwise answers how much longer it must stay unused before it may go,
  // or nothing when the check has no more to do (the helper is held or was replaced).
  std::optional<base::Duration> unloadIfIdle(const std::shared_ptr<localProc>& p, base::Duration idle);
  // Stops the current helper at once; a launch under way is not waited for (its process
  // is tied to the client, so it still ends with it).
  void Stop();

  // The current helper record, exited or not; none when there is none.
  std::shared_ptr<localProc> current();

 private:
  base::Result<std::shared_ptr<localProc>> acquire(const base::Context& ctx, const helperLaunch& launch, bool held);
  void holdLocked();
  // unloadIfIdle for `want`, or for whichever helper is current when null; from the idle
  // check, ends the check when there is no more to wait for.
  std::optional<base::Duration> unload(const localProc* want, base::Duration idle, bool fromCheck);
  void idleCheck(base::Duration idle);

  std::mutex start_;
  std::mutex mu_;
  std::shared_ptr<localProc> cur_;  // guarded by mu_
  int64_t active_ = 0;              // guarded by mu_
  base::Time used_;                 // guarded by mu_
  bool checking_ = false;           // guarded by mu_: the idle check runs
  std::condition_variable checked_;  // signalled when the idle check ends
  std::pair<base::Context, base::CancelFunc> life_ = base::WithCancel(base::Background());
};

// What one kind's launcher passes to the shared launch steps.
struct helperStart {
  std::string dataDir;
  std::string program;
  // The arguments for a helper listening on `port`.
  std::function<std::vector<std::string>(int port)> args;
  std::string logName;     // in the data folder: "asr-engine.log"
  std::string model;       // the record's name, also in the log's header line
  std::string startError;  // what a failed start is reported as: "start the voice"
  // Waits until the started helper answers; on failure the helper is stopped.
  std::function<base::Result<void>(const base::Context&, const localProc&)> ready;
  // The environment variable through which the helper takes a fresh key for this start,
  // which every request to it then carries; empty: the helper takes none.
  std::string keyEnv{};
};

// Starts the helper on a free loopback port, tied to the client, in the folder of its
// program, with its key (when it takes one) in its environment, which only its owner can
// read, never on its command line, which every user can; with both output streams appended
// to its log after the header line
// "\n=== <time> start <model> on port <port>\n", and waits until it is ready.
base::Result<std::shared_ptr<localProc>> launchHelper(const base::Context& ctx, const helperStart& h);

// Threads for a speech helper: half the logical processors (base::UsableCPUs), from 2 to 8.
int asrThreads();

}  // namespace client

// The client core's manager of local model engines: one llama.cpp server process per
// loaded model (and mode), started on demand on a free loopback port, shared by the
// requests for that model, and stopped when it has been idle too long, when it must make
// room (at most two are loaded by default, the least recently used idle one goes), when
// a request's keep-alive asks for it, or at shutdown.
//
//   client::LocalRunner runner;
//   runner.Dir = data;                          // holds llama/<class>/llama-server
//   runner.OllamaDir = client::defaultOllamaDir();
//   auto model = runner.Lookup("qwen3:8b");
//   auto answer = runner.Do(ctx, "/v1/chat/completions", body, *model,
//                           {.NumCtx = client::ctxForBody(body)});
//   ...                                          // read answer to its end, or drop it
//   runner.Stop();                               // at shutdown
//
// Locks: `start` is held for the whole of every `ensure`, through evictions and a new
// server's health wait, so the engine starts of one runner happen one after another;
// `mu` guards only the short list, counter and cache work and is never held while a
// process starts, stops or is waited for. Order: `start` before `mu`.
//
// The runner must outlive the answers it hands out. Its fields are set before the first
// call and not changed after.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "client/engines/llama_launch.h"
#include "client/engines/local_answer.h"
#include "client/models/gguf.h"
#include "client/models/hash_cache.h"
#include "client/fetch/fetch.h"
#include "client/gpu/tools.h"
#include "client/models/local_model.h"
#include "llamacpp/launch_policy.h"

namespace client {

// A request's wishes for its engine.
struct localReq {
  int NumCtx = 0;  // context size wanted; 0 for none
  // Absent: no wish. Negative: never stop the process for idleness. Zero: stop it once
  // its last request ends. Positive: the idle time before it may be stopped.
  std::optional<base::Duration> KeepAlive{};
};

// A model's generation threads as "local-speed.json" keeps them (engine_threads.h).
struct keptThreads {
  int threads = 0;      // generation
  int batch = 0;        // prompt work
  double tps = 0;       // the best answer at those counts since they were measured; 0: none yet
  std::string machine;  // llamacpp::MachineName() where it was measured
  std::string engine;   // the server program it was measured with
};

// One row of the loaded-process view.
struct LoadedProc {
  std::string Model;
  bool Embed = false;
  int Ctx = 0;
  base::Time Expires;  // zero when the process stays loaded without limit
};

class LocalRunner {
 public:
  LocalRunner() = default;
  // Stops the reaper and every engine.
  ~LocalRunner();
  LocalRunner(const LocalRunner&) = delete;
  LocalRunner& operator=(const LocalRunner&) = delete;

  std::string Dir;        // the client data folder
  std::string OllamaDir;  // Ollama's model folder, scanned for models
  // Replaces the lookup of the server program when set.
  std::function<base::Result<std::string>(const base::Context&)> Server;
  // Installs the engine build of this computer when the server program is missing.
  std::function<base::Result<void>(const base::Context&, const std::function<void(const std::string&)>&)> Install;
  // Whether Install can install the engine here at all, asked before each install; a
  // refusal (ErrEngineRefused in its chain) is the answer instead of an install. Unset:
  // every install is tried.
  std::function<base::Result<void>()> Installable;
  // Where a foreground install reports its progress; dropped when unset.
  std::function<void(const std::string&)> Report;
  // The page server's runner: a missing engine is installed in the background and the
  // request is told to try again; otherwise it is installed in the caller's task.
  bool Background = false;
  // Idle time after which a process without requests is stopped; 300 s when 0 or less.
  base::Duration Idle;
  // Picks the port of each engine start when set; freePort() otherwise.
  std::function<int()> Port;
  // Replaces the model scan when set.
  std::function<std::vector<LocalModel>()> Scan;
  // Most processes kept at once; 2 when 0 or less.
  int MaxLoaded = 0;
  // The clock of idle times and keep-alives.
  const base::Clock* Clock = &base::SystemClock();

  // Whether a server program can be found now; never installs anything.
  bool EngineReady();
  // The background install's progress text and whether it runs.
  std::pair<std::string, bool> InstallStatus();
  // Installs the engine in the caller's task unless it is there (after a model pull).
  base::Result<void> EnsureEngine(const base::Context& ctx, const std::function<void(const std::string&)>& status);

  // A healthy process for the model in that mode with this request counted on it; every
  // success must be followed by exactly one `release` of the returned process.
  base::Result<std::shared_ptr<localProc>> ensure(const base::Context& ctx, const localReq& req, bool embed,
                                                  const LocalModel& model);
  // Ends one request on the process.
  void release(const std::shared_ptr<localProc>& p);
  // Stops every process of the model, in both modes.
  void unload(const std::string& model);
  // Stops every process.
  void Stop();
  // The processes still running, in the order they were started.
  std::vector<LoadedProc> Loaded();

  // The local models, rescanned when the kept list is empty or more than 30 seconds old,
  // or when the client's own model records changed (a command's rm, cp or create),
  // with the digests the hash cache knows filled in (the others are hashed in the
  // background).
  std::vector<LocalModel> Models();
  // Drops the kept list, so the next `Models` scans again.
  void rescan();
  // Deletes a pulled model: its entry, and its files unless another entry uses them
  // (that entry then owns them). errNotPulled for any other name.
  base::Result<void> Delete(std::string_view name);
  // Records `newName` as another name for the local model `source`.
  base::Result<void> Copy(std::string_view source, std::string_view newName);
  // The model of that name, ignoring letter case and one leading "local/".
  std::optional<LocalModel> Lookup(std::string_view name);

  // Runs one request ("/v1/chat/completions", "/v1/completions", "/v1/embeddings" or
  // "/infill") on the model's engine and hands back the engine's answer as it streams.
  // Errors of the engine itself (4xx, 5xx) are answers, not errors.
  base::Result<LocalAnswer> Do(const base::Context& ctx, std::string_view path, const std::string& body,
                               const LocalModel& model, const localReq& req = {});

  // Records a model's latest speed in tokens per second; 0 or less is ignored. The file
  // is written behind the answer, so its end never waits for the disk.
  void noteSpeed(const std::string& model, double tps);
  // Waits until "local-speed.json" holds every speed and thread count noted so far (the
  // runner's end does it too).
  void FlushSpeeds();
  // The recorded speed, 0 when none.
  double Speed(const std::string& model);

  // The threads kept for a model on this machine (measured when it was first started
  // here); zero counts when none.
  llamacpp::Threads KeptThreads(const std::string& model);

 private:
  base::Result<std::string> server(const base::Context& ctx);
  base::Result<std::string> findServer(const base::Context& ctx);
  void installInBackground();
  base::Result<std::shared_ptr<localProc>> launch(const base::Context& ctx, bool embed, int numCtx,
                                                  const LocalModel& model);
  base::Duration keepTime(const localProc& p) const;
  void keep(localProc& p, const std::optional<base::Duration>& keepAlive);
  std::shared_ptr<localProc> evictLocked();
  void waitIdle(const base::Context& ctx, const localProc& p, base::Duration limit);
  void startReaper();
  // Logs a refusal when it differs from the last one logged, and shows it as the status.
  void noteRefusal(const base::Error& refusal);
  void reap();
  void loadSpeedsLocked();
  // "local-speed.json" as it now reads, with a number that orders the writes.
  std::pair<std::string, uint64_t> speedFileLocked();
  // Hands an encoding to the writer; one older than the last handed is dropped.
  void writeSpeedFile(const std::string& text, uint64_t seq);
  void speedWriterLoop();
  void endSpeedWriter();

  // The threads of an engine for the model: the count kept for this machine and engine
  // build, else one measured now; prompt threads at the physical cores.
  llamacpp::Threads threadsFor(const base::Context& ctx, const std::string& program, const LocalModel& model,
                               bool embed);
  // Measures and keeps the model's threads; the counts, or why there are none.
  base::Result<llamacpp::Threads> measureThreads(const base::Context& ctx, const std::string& program,
                                                 const LocalModel& model);
  // Keeps the best speed an engine has answered with at its kept count; true when this
  // answer fell so far below it that the threads are worth measuring again.
  bool answeredAt(const localProc& p, double tps);
  // Measures the model's threads again in the background, and restarts its engine with
  // the new count while the engine is idle.
  void retune(std::shared_ptr<localProc> p);
  void retuneNow(const std::shared_ptr<localProc>& p);

  std::mutex start_;
  std::mutex mu_;
  std::vector<std::shared_ptr<localProc>> procs_;  // guarded by mu_, in the order added
  std::vector<LocalModel> models_;                 // guarded by mu_
  base::Time scanned_;                             // guarded by mu_; zero: never scanned
  std::string scannedStamp_;                       // guarded by mu_; the folders' stamp at that scan
  std::optional<std::map<std::string, double>> speeds_;  // guarded by mu_; loaded on first use
  uint64_t speedSeq_ = 0;                          // guarded by mu_
  std::map<std::string, keptThreads> threadRecs_;   // guarded by mu_, loaded with speeds_
  std::map<std::string, base::Time> retuned_;        // guarded by mu_: the last measurement again
  std::mutex tuneMu_;
  std::thread tuner_;    // guarded by tuneMu_; one measurement again at a time
  bool tuning_ = false;  // guarded by tuneMu_
  std::mutex speedFileMu_;
  std::condition_variable speedFileCv_;
  std::optional<std::pair<std::string, uint64_t>> speedPending_;  // guarded by speedFileMu_
  uint64_t speedWritten_ = 0;                      // guarded by speedFileMu_
  bool speedWriterEnd_ = false;                    // guarded by speedFileMu_
  bool speedWriting_ = false;                      // guarded by speedFileMu_
  std::thread speedWriter_;                        // guarded by speedFileMu_; the one writer of the file

  std::unique_ptr<hashCache> hashes_;              // guarded by mu_; made by the first Models
  struct engineInstall {
    std::mutex mu;
    bool running = false;
    std::string status;
    std::string refused;  // the last refusal logged
  };
  std::shared_ptr<engineInstall> inst_ = std::make_shared<engineInstall>();

  std::once_flag reaperOnce_;
  std::thread reaper_;
  std::pair<base::Context, base::CancelFunc> life_ = base::WithCancel(base::Background());
};

class RegistryStore;

// The installer of the engine build for this computer's GPUs (the CPU build without one),
// over the registry (may be absent) into the data folder. `tools` is where the GPUs are
// looked for; `fetcher` makes each install's downloader.
std::function<base::Result<void>(const base::Context&, const std::function<void(const std::string&)>&)>
localEngineInstaller(std::shared_ptr<RegistryStore> reg, std::string dataDir, Tools tools = {},
                     std::function<Fetcher()> fetcher = NewFetcher);

// Whether the built-in table has a CPU build for this operating system.
bool cpuEngineAvailable();

// The install of the local engine is refused by this build on this computer (no build for
// it, or one without a digest to check it by); placing the server program by hand is the
// way left. The answer's text says where it goes.
inline const base::Error& ErrEngineRefused = base::Sentinel("this build cannot install the local engine");
// The check of localEngineInstaller's install: a refusal wraps ErrEngineRefused, and its
// text, for the person, names the folder of the server program, with its reason.
std::function<base::Result<void>()> localEngineCheck(std::shared_ptr<RegistryStore> reg, std::string dataDir,
                                                     Tools tools = {});

inline constexpr std::string_view kEngineRetryText =
    "本机引擎第一次使用要先下载，已经开始下载（进度在“本机模型”页），好了再试";

// Sends a request to an Ollama-style server at `base` with the body's "model" set to the
// local name (a body that is not a JSON object goes as it is); nothing is counted on a
// process and no speed is recorded.
base::Result<LocalAnswer> doOllamaAt(const base::Context& ctx, const std::string& base, std::string_view path,
                                     const std::string& body, const LocalModel& model);
// Whether the model is one of Ollama's store that failed to start here while Ollama ran,
// so that Ollama answers it from then on.
bool ollamaServes(const std::string& name);
// doOllamaAt with the real Ollama's address.
base::Result<LocalAnswer> doViaOllama(const base::Context& ctx, std::string_view path, const std::string& body,
                                      const LocalModel& model);

}  // namespace client

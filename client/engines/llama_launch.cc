/*
 * Finds a server program, builds its command line, starts it and waits until it answers.
 * LocalRunner::launch joins the steps: it settles the program, context size and mode arguments
 * once, then startOnPickedPort runs startEngine and waitHealthy for each port it tries. Access
 * arguments and key are made per attempt, because they are asked for with the port. A detached
 * thread per process ends localProc::done, and the waiting, retrying and stopping code reads the
 * process's end from there.
 */
#include "client/engines/llama_launch.h"

#include "client/harness/harness_profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/http/client.h"
#include "client/system/childproc.h"
#include "client/system/free_port.h"
#include "client/engines/local_runner.h"
#include "client/install/install.h"
#include "llamacpp/launch_policy.h"

namespace client {
namespace {

constexpr int kDefaultCtx = 8192;
constexpr int kMinCtx = 256;
constexpr int kEmbedBatchMax = 8192;
constexpr base::Duration kHealthPoll = base::kMillisecond * 300;
// Bounds a single request. Without a bound, a server that takes the connection but never answers
// could keep waitAnswering from reaching its deadline check.
constexpr base::Duration kHealthRequest = base::kSecond * 2;
constexpr base::Duration kStopWait = base::kSecond * 5;
constexpr int kPortTries = 3;

constexpr const char* kServerProgram = "llama-server";

// "/opt/x" gives "/opt", "/x" gives "/", and a bare name gives ".".
std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Built on first use, which C++ makes safe when several threads arrive together, and then shared
// by later calls.
base::http::Client& healthClient() {
  static auto* c = [] {
    base::http::ClientOptions o;
    o.timeout = kHealthRequest;
    return new base::http::Client(o);  // lives as long as the process
  }();
  return *c;
}

}  // namespace

std::pair<int, int> engineCtx(int requested, bool headerRead, const ggufInfo& info) {
  // The minimum is applied before the trained length, so the trained length wins: a request for
  // 100 becomes 256, and with a model trained for 128 it ends at 128.
  int ctx = requested <= 0 ? kDefaultCtx : std::max(requested, kMinCtx);
  if (headerRead && info.ContextLen > 0) {
    if (int64_t(ctx) > info.ContextLen) ctx = int(info.ContextLen);
    // The header's length is 64 bits wide and is capped here, since a larger value would not fit
    // the int.
    return {ctx, int(std::min<int64_t>(info.ContextLen, INT32_MAX))};
  }
  return {ctx, ctx};
}

std::vector<std::string> engineArgs(bool headerRead, bool embed, int ctx, const ggufInfo& info,
                                    const LocalModel& model) {
  std::vector<std::string> args;
  if (embed) {
    args.push_back("--embeddings");
    // Embedding needs a pooling type to give one vector per input instead of one per token. Mean
    // is named when the header declares none or could not be read; otherwise the model's own
    // applies.
    if (!headerRead || info.Pooling <= 0) args.insert(args.end(), {"--pooling", "mean"});
    // Both batch sizes get the same value because an embedding input has to fit into one physical
    // batch. A context of 4096 gives 4096, one of 32768 is cut to 8192.
    const std::string batch = std::to_string(std::min(ctx, kEmbedBatchMax));
    args.insert(args.end(), {"-b", batch, "-ub", batch});
  } else if (!model.MMProj.empty()) {
    // Only a chat start loads the projector; an embedding start of the same model goes without it.
    args.insert(args.end(), {"--mmproj", model.MMProj});
  }
  return args;
}

std::vector<std::string> serverArgs(const LocalModel& model, int port, int ctx, std::vector<std::string> modeArgs,
                                    const std::vector<std::string>& threadArgs) {
  std::vector<std::string> args = {"-m", model.File, "--host", "127.0.0.1", "--port", std::to_string(port),
                                   "-c", std::to_string(ctx), "--no-webui", "--alias", model.Name};
  args.insert(args.end(), modeArgs.begin(), modeArgs.end());
  args.insert(args.end(), threadArgs.begin(), threadArgs.end());
  return args;
}

std::string localTimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm lt{};
  ::localtime_r(&now, &lt);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt);
  const long off = lt.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  // Splitting the absolute value keeps the minutes free of a sign of their own: an offset of
  // -12600 seconds gives 3 and 30, printed as "-03:30".
  const long a = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

base::Result<std::shared_ptr<localProc>> startEngine(const std::string& logPath, const std::string& header,
                                                     base::proc::Command cmd) {
  // Appending puts each write at the current end of the file, so engines that share the log do not
  // overwrite each other. The header is written before the child starts and so stands ahead of its
  // output. A log that cannot be opened does not stop the start.
  const int log = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log >= 0) {
    (void)!::write(log, header.data(), header.size());
    cmd.output = base::proc::Output::kFile;
    cmd.outputFd = log;
  } else {
    cmd.output = base::proc::Output::kNull;
  }
  hideWindow(cmd);
  auto child = startTied(std::move(cmd));
  if (log >= 0) ::close(log);  // the child holds its own
  if (!child) return child.error();
  (void)attachEngine(child->get());

  auto p = std::make_shared<localProc>();
  p->cmd = std::move(*child);
  // Built on the background context, not on a caller's, so that a cancelled request cannot make a
  // running process look ended.
  auto [done, markDone] = base::WithCancel(base::Background());
  p->done = done;
  try {
    // The thread holds its own reference to the record, so the process object outlives every other
    // owner until Wait returns. done is ended only after that.
    std::thread([p, markDone = markDone] {
      p->cmd->Wait();
      markDone();
    }).detach();
  } catch (const std::system_error& e) {
    // Without its waiter nobody would see the end of the process: stop it now.
    killTree(p->cmd->pid());
    return base::Errorf("engine exit waiter: {}", e.what());
  }
  return p;
}

// `path` must begin with a slash, since base stops after the port.
base::http::ClientRequest engineRequest(const localProc& p, std::string_view method, std::string_view path) {
  base::http::ClientRequest req;
  req.method = std::string(method);
  req.url = p.base + std::string(path);
  if (!p.key.empty()) req.header.Set("Authorization", "Bearer " + p.key);
  return req;
}

base::Result<void> waitAnswering(const base::Context& ctx, const localProc& p, std::string_view path,
                                 base::Duration limit, const base::Error& exitedErr, const base::Error& slowErr) {
  const auto deadline = std::chrono::steady_clock::now() + limit.chrono();
  // Ends with the caller's context or with the process, whichever comes first. It is kept apart
  // from ctx so that the checks in the loop can still tell the two causes apart.
  auto [woken, wake] = base::WithCancel(ctx);
  struct cancelAtEnd {
    base::CancelFunc& f;
    ~cancelAtEnd() { f(); }
  } atEnd{wake};
  // Cuts short a request or a pause in progress as soon as the process ends, instead of letting it
  // run out.
  base::DoneCallback onExit = p.done.OnDone(wake);
  for (;;) {
    // A refused connection and a status such as 503 are both normal during loading and just lead
    // to another round.
    if (auto r = healthClient().Do(woken, engineRequest(p, "GET", path)); r && r->status() == 200) return base::Ok();
    (void)woken.Wait(kHealthPoll);
    // The order decides which error is reported: the caller's own first, then the exit, then the
    // limit. The limit is checked after a request, so at least one is made even when it is zero.
    if (auto err = ctx.Err()) return *err;
    if (p.done.Done()) return exitedErr;
    if (std::chrono::steady_clock::now() >= deadline) return slowErr;
  }
}

base::Result<void> waitHealthy(const base::Context& ctx, const localProc& p, base::Duration limit) {
  return waitAnswering(ctx, p, "/health", limit, ErrEngineExited, ErrEngineSlow);
}

base::Result<std::shared_ptr<localProc>> startOnPickedPort(
    const std::function<int()>& pick, const std::function<base::Result<std::shared_ptr<localProc>>(int)>& start,
    const std::function<base::Result<void>(const localProc&)>& ready) {
  for (int attempt = 1;; attempt++) {
    const int port = pick();
    auto p = start(port);
    if (!p) return p.error();
    auto ok = ready(**p);
    if (ok) return p;
    // Must be read before stopProc, which ends the process itself; afterwards a child that was
    // merely slow would look like one that had quit.
    const bool ended = exited(**p);
    stopProc(**p);
    // A child that crashed for its own reasons leaves the port free, so its error is returned at
    // once. Only a port still held after the child's end points to another program.
    if (ended && attempt < kPortTries && !portFree(port)) continue;
    return ok.error();
  }
}

void stopProc(const localProc& p) {
  // A process that has ended is left alone, because the system may already have given its pid to
  // another one.
  if (!p.cmd || p.done.Done()) return;
  killTree(p.cmd->pid());
  (void)p.done.Wait(kStopWait);
}

bool exited(const localProc& p) { return p.done.Done(); }

base::Result<std::string> findLlamaServer(const std::string& dataDir) {
  // The Linux and macOS release archives keep their programs in bin/.
  for (const char* cls : {"cuda", "vulkan", "metal", "cpu"}) {
    const std::string folder = base::fs::Join(base::fs::Join(dataDir, "llama"), cls);
    // The program directly in the class folder goes before the one in bin/, and both go before the
    // next class. Only a regular file counts, so a folder with that name is passed over.
    for (const std::string& path :
         {base::fs::Join(folder, kServerProgram), base::fs::Join(base::fs::Join(folder, "bin"), kServerProgram)}) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
    }
  }
  // This path is returned without looking whether the file exists; an empty folder name means
  // there is no shipped build.
  if (const std::string shipped = shippedEngineDir(); !shipped.empty()) return base::fs::Join(shipped, kServerProgram);
  return ErrNoEngine;
}

base::Result<std::string> LocalRunner::findServer(const base::Context& ctx) {
  // A Server function, when set, replaces the search of the data folder entirely.
  if (Server) return Server(ctx);
  return findLlamaServer(Dir);
}

bool LocalRunner::EngineReady() { return findServer(base::Background()).has_value(); }

base::Result<std::shared_ptr<localProc>> LocalRunner::launch(const base::Context& ctx, bool embed, int numCtx,
                                                             const LocalModel& model) {
  auto program = server(ctx);
  if (!program) return program.error();
  auto info = ggufOf(model);
  // A header that cannot be read does not stop the start: the context then follows the request
  // alone, and an embedding engine is told to use mean pooling.
  const bool headerRead = info.has_value();
  const ggufInfo header = headerRead ? *info : ggufInfo{};
  auto [ctxSize, maxCtx] = engineCtx(numCtx, headerRead, header);
  std::vector<std::string> modeArgs = engineArgs(headerRead, embed, ctxSize, header, model);
  if (!embed) {
    // Registry profiles pass checkSigned, so only the user's own file brings an adapter.
    for (auto& a : loraArgs(Dir, pickProfile(localProfiles(Dir), model))) modeArgs.push_back(std::move(a));
  }
  const llamacpp::Threads threads = threadsFor(ctx, *program, model, embed);
  const std::vector<std::string> threadArgs = llamacpp::ServerArgs(*program, threads);
  return startOnPickedPort(
      Port ? Port : freePort,
      [&](int port) -> base::Result<std::shared_ptr<localProc>> {
        // Asked for inside the start function, so a second attempt on another port gets access
        // data made for that port.
        auto access = llamacpp::ServerAccess(*program, port);
        if (!access) return base::Wrapf(access.error(), "start local engine: {}", access.error().message());
        base::proc::Command cmd{.path = *program,
                                .args = serverArgs(model, port, ctxSize, modeArgs, threadArgs),
                                .dir = folderOf(*program),
                                .extraEnv = llamacpp::WaitEnv()};
        cmd.args.insert(cmd.args.end(), access->args.begin(), access->args.end());
        cmd.extraEnv.insert(cmd.extraEnv.end(), access->env.begin(), access->env.end());
        auto started = startEngine(base::fs::Join(Dir, "local-engine.log"),
                                   fmt::format("\n=== {} start {} on port {}\n", localTimeText(), model.Name, port),
                                   std::move(cmd));
        if (!started) return base::Wrapf(started.error(), "start local engine: {}", started.error().message());
        std::shared_ptr<localProc> p = *started;
        p->model = model.Name;
        p->embed = embed;
        p->ctx = ctxSize;
        p->maxCtx = maxCtx;
        p->threads = threads.gen;
        p->batch = threads.batch;
        // base and key have to be in the record before it is returned, since waitHealthy builds
        // its requests from them.
        p->base = access->base(port);
        p->key = access->key;
        return p;
      },
      [&](const localProc& p) { return waitHealthy(ctx, p); });
}

}  // namespace client

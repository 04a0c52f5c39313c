/*
 * Turns an assignment into a running llama-server. startEngine gets the access key and the thread
 * counts, builds the command line and the environment from them, publishes the key and starts the
 * process; healthy then asks that server whether it is ready. Starts share two pieces of state:
 * the cpuThreads setting and the thread counts already measured, which sit behind a mutex.
 */
#include "garnock/node/engines/llama_launch.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/http/default_client.h"
#include "base/log.h"
#include "garnock/node/probe/devices.h"
#include "garnock/records/engine_args.h"

namespace garnock {

std::atomic<int> cpuThreads{0};

namespace {

void add(std::vector<std::string>& args, std::initializer_list<std::string> more) {
  args.insert(args.end(), more.begin(), more.end());
}

// The measured threads of each build and model; a failed measurement is not kept, so the
// next start of the engine measures again.
std::optional<llamacpp::Threads> measuredThreads(const std::string& dir, const std::string& model, const Assignment& a,
                                                 int limit) {
  static std::mutex mu;
  // Never deleted, so no destructor runs at exit while another thread may still be using the map.
  static auto* kept = new std::map<std::string, llamacpp::Threads>();  // lives as long as the process
  // The newlines keep the three parts apart. The model counts by its name in the assignment, not
  // by its file path, and another limit means another measurement.
  const std::string key = dir + "\n" + a.Model + "\n" + std::to_string(limit);
  {
    // The lock is dropped before the benchmark runs, so a long measurement does not hold up other
    // starts. Two first starts of the same model may therefore both measure, and the later result
    // is kept.
    std::lock_guard lock(mu);
    if (auto it = kept->find(key); it != kept->end()) return it->second;
  }
  const std::string bench = llamacpp::BenchBeside(base::fs::Join(dir, "llama-server"));
  if (bench.empty()) return std::nullopt;
  // "-ngl 0" keeps all layers on the processor, as in the engine the counts are meant for. The
  // background context means no caller's deadline cuts the benchmark short.
  auto m = llamacpp::MeasureThreads(base::Background(), bench, model, limit, {"-ngl", "0"});
  if (!m) {
    base::log::Warn("engine threads not measured", {{"model", a.Model}, {"err", m.error()}});
    return std::nullopt;
  }
  base::log::Info("engine threads measured", {{"model", a.Model},
                                              {"threads", m->best.gen},
                                              {"batch", m->best.batch},
                                              {"generation", llamacpp::TrialsText(m->gen.trials)},
                                              {"prompt", llamacpp::TrialsText(m->prompt.trials)}});
  std::lock_guard lock(mu);
  (*kept)[key] = m->best;
  return m->best;
}

}  // namespace

int cpuLimit(int logicalCPUs) {
  // Read once, so the value tested is the value returned even if the setting changes meanwhile.
  // Without a setting, 16 logical processors give 8, and 1 gives 1 rather than 0.
  const int setting = cpuThreads.load();
  return setting > 0 ? setting : std::max(1, logicalCPUs / 2);
}

llamacpp::Threads engineThreads(const std::string& dir, const std::string& model, const std::vector<std::string>& rpc,
                                const Assignment& a) {
  // This test comes first, so the "-cpu-threads" setting has no effect on an engine on GPUs or on
  // a pipeline head.
  if (a.GPU || !rpc.empty()) return llamacpp::Fixed(llamacpp::PhysicalCores());
  const int limit = cpuLimit();
  if (cpuThreads.load() > 0 || a.Embed) return llamacpp::Fixed(limit);
  return measuredThreads(dir, model, a, limit).value_or(llamacpp::Fixed(limit));
}

std::vector<std::string> engineArgs(const std::string& model, const std::vector<std::string>& rpc, int port,
                                    const Assignment& a, const std::vector<std::string>& threadArgs) {
  std::vector<std::string> args = {"-m", model, "-ngl", a.GPU ? "99" : "0", "--host", "127.0.0.1",
                                   "--port", std::to_string(port), "--metrics", "-a", a.Model};
  // The server divides "-c" among its slots, while Ctx is meant for one slot, so the two are
  // multiplied: 8192 with the default 4 slots gives 32768. Without Ctx, Parallel is not passed on.
  if (a.Ctx > 0) {
    int64_t p = a.Parallel > 0 ? a.Parallel : 4;
    add(args, {"--parallel", std::to_string(p), "-c", std::to_string(a.Ctx * p)});
  } else {
    add(args, {"-c", "4096"});
  }
  if (!a.SplitMode.empty()) add(args, {"-sm", a.SplitMode});
  bool entryThreads = false;
  // The entry's arguments are taken whole or not at all. When they are refused, entryThreads stays
  // false and the node's own count goes through.
  if (auto ok = checkEngineArgs(a.EngineArgs); ok) {
    args.insert(args.end(), a.EngineArgs.begin(), a.EngineArgs.end());
    entryThreads = std::any_of(a.EngineArgs.begin(), a.EngineArgs.end(),
                               [](const std::string& e) { return e == "-t" || e == "--threads"; });
  } else {
    base::log::Warn("engine_args ignored", {{"model", a.Model}, {"err", ok.error()}});
  }
  if (a.Embed) {
    args.push_back("--embedding");
    if (!a.Pooling.empty()) add(args, {"--pooling", a.Pooling});
    // An embedding input has to fit into one physical batch, so both batch sizes are raised to the
    // full context of a slot.
    if (a.Ctx > 0) add(args, {"-b", std::to_string(a.Ctx), "-ub", std::to_string(a.Ctx)});
  }
  // On GPUs the catalog entry's own count stands; on the processor the node's comes last and
  // wins, since it keeps to what the owner of a lent machine allows.
  for (size_t i = 0; i < threadArgs.size(); ++i) {
    // Skips "-t" together with its value; the other thread arguments still pass. An entry with
    // "--threads 4" and node arguments "-t 2 -tb 8" yields "--threads 4 -tb 8".
    if (a.GPU && entryThreads && threadArgs[i] == "-t" && i + 1 < threadArgs.size()) {
      ++i;
      continue;
    }
    args.push_back(threadArgs[i]);
  }
  if (!rpc.empty()) {
    // The later "-ngl 99" overrides the one at the head of the list, which is 0 without a local
    // GPU and would keep the layers off the tunnels' devices.
    add(args, {"--rpc", fmt::format("{}", fmt::join(rpc, ",")), "-ngl", "99"});
    // The split needs one share for the local device and one for each tunnel, so 2 tunnels take 3
    // shares. Otherwise both flags are left out and the server divides the layers itself.
    if (!a.Device.empty() && a.TensorSplit.size() == rpc.size() + 1) {
      std::vector<std::string> devices = {a.Device};
      for (size_t i = 0; i < rpc.size(); ++i) devices.push_back("RPC" + std::to_string(i));
      add(args, {"--device", fmt::format("{}", fmt::join(devices, ",")), "--tensor-split",
                 fmt::format("{}", fmt::join(a.TensorSplit, ","))});
    }
  }
  return args;
}

std::vector<std::string> engineEnv(bool noMmap, const Assignment& a, const std::vector<std::string>& access) {
  std::vector<std::string> extra = llamacpp::WaitEnv();
  extra.insert(extra.end(), access.begin(), access.end());
  extra.insert(extra.end(), {"LLAMA_ARG_UI=0", "LLAMA_ARG_WEBUI=0", "LLAMA_ARG_ENDPOINT_SLOTS=0"});
  if (noMmap) {
    // A decrypted copy is read once into memory, so the plain file can be removed as soon
    // as the engine is up.
    extra.push_back("LLAMA_ARG_NO_MMAP=1");
    extra.push_back("LLAMA_ARG_LOAD_MODE=none");
  }
  return cardEnv(engineEnvironment(extra), a.Cards);
}

base::Result<std::unique_ptr<engineProc>> startEngine(const std::string& dir, const std::string& model, bool noMmap,
                                                      const std::vector<std::string>& rpc, int port,
                                                      const Assignment& a, engineKey& key) {
  const std::string program = base::fs::Join(dir, "llama-server");
  // Asked for first, so a failure here returns before engineThreads may spend time on a benchmark.
  auto access = llamacpp::ServerAccess(program, port);
  if (!access) return access.error();
  std::vector<std::string> args =
      engineArgs(model, rpc, port, a, llamacpp::ServerArgs(program, engineThreads(dir, model, rpc, a)));
  args.insert(args.end(), access->args.begin(), access->args.end());
  base::proc::Command cmd{.path = program, .args = std::move(args), .env = engineEnv(noMmap, a, access->env)};
  // Set before the process exists, so whoever reaches the new server already finds its key in the
  // holder. A failed start leaves the new key there.
  key.set(access->key);
  auto p = startExec(std::move(cmd), 2048);
  if (!p) return p.error();
  return std::unique_ptr<engineProc>(std::move(*p));
}

bool healthy(const base::Context& ctx, const std::string& base, const std::string& key) {
  base::http::ClientRequest req;
  req.url = base + "/health";
  if (!key.empty()) req.header.Set("Authorization", "Bearer " + key);
  req.timeout = base::kSecond * 2;
  auto resp = base::http::DefaultClient().Do(ctx, std::move(req));
  // A refused connection or a time-out counts as unhealthy, just like the 503 the server answers
  // while it loads the model.
  return resp && resp->status() == 200;
}

}  // namespace garnock

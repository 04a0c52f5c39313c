#include "garnock/node/engines/llama_launch.h"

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

}  // namespace

std::vector<std::string> engineArgs(const std::string& model, const std::vector<std::string>& rpc, int port,
                                    const Assignment& a, unsigned logicalCPUs) {
  std::vector<std::string> args = {"-m", model, "-ngl", a.GPU ? "99" : "0", "--host", "127.0.0.1",
                                   "--port", std::to_string(port), "--metrics", "-a", a.Model};
  if (a.Ctx > 0) {
    int64_t p = a.Parallel > 0 ? a.Parallel : 4;
    add(args, {"--parallel", std::to_string(p), "-c", std::to_string(a.Ctx * p)});
  } else {
    add(args, {"-c", "4096"});
  }
  if (!a.SplitMode.empty()) add(args, {"-sm", a.SplitMode});
  if (auto ok = checkEngineArgs(a.EngineArgs); ok) {
    args.insert(args.end(), a.EngineArgs.begin(), a.EngineArgs.end());
  } else {
    base::log::Warn("engine_args ignored", {{"model", a.Model}, {"err", ok.error()}});
  }
  if (a.Embed) {
    args.push_back("--embedding");
    if (!a.Pooling.empty()) add(args, {"--pooling", a.Pooling});
    if (a.Ctx > 0) add(args, {"-b", std::to_string(a.Ctx), "-ub", std::to_string(a.Ctx)});
  }
  if (!a.GPU) {
    int t = cpuThreads.load();
    if (t <= 0) t = std::max(1, int(logicalCPUs / 2));
    add(args, {"-t", std::to_string(t)});
  }
  if (!rpc.empty()) {
    add(args, {"--rpc", fmt::format("{}", fmt::join(rpc, ",")), "-ngl", "99"});
    if (!a.Device.empty() && a.TensorSplit.size() == rpc.size() + 1) {
      std::vector<std::string> devices = {a.Device};
      for (size_t i = 0; i < rpc.size(); ++i) devices.push_back("RPC" + std::to_string(i));
      add(args, {"--device", fmt::format("{}", fmt::join(devices, ",")), "--tensor-split",
                 fmt::format("{}", fmt::join(a.TensorSplit, ","))});
    }
  }
  return args;
}

std::vector<std::string> engineEnv(bool noMmap, const Assignment& a) {
  std::vector<std::string> extra = {"LLAMA_ARG_UI=0", "LLAMA_ARG_WEBUI=0", "LLAMA_ARG_ENDPOINT_SLOTS=0"};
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
                                                      const Assignment& a) {
  base::proc::Command cmd{.path = base::fs::Join(dir, "llama-server"),
                          .args = engineArgs(model, rpc, port, a),
                          .env = engineEnv(noMmap, a)};
  auto p = startExec(std::move(cmd), 2048);
  if (!p) return p.error();
  return std::unique_ptr<engineProc>(std::move(*p));
}

bool healthy(const base::Context& ctx, const std::string& base) {
  base::http::ClientRequest req;
  req.url = base + "/health";
  req.timeout = base::kSecond * 2;
  auto resp = base::http::DefaultClient().Do(ctx, std::move(req));
  return resp && resp->status() == 200;
}

}  // namespace garnock

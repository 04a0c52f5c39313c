// The engine build installs of the local runner: in the background for the page server's
// runner, in the caller's task for the command line's, and after a model pull.
#include <thread>

#include "base/log.h"
#include "client/engines/local_runner.h"
#include "client/gpu/gpu.h"
#include "client/install/install.h"

namespace client {

bool cpuEngineAvailable() {
  const std::string key = std::string(kOS) + "/cpu";
  for (const auto& [k, a] : builtinLlamaBuilds()) {
    if (k == key) return true;
  }
  return false;
}

std::function<base::Result<void>(const base::Context&, const std::function<void(const std::string&)>&)>
localEngineInstaller(std::shared_ptr<RegistryStore> reg, std::string dataDir, Tools tools,
                     std::function<Fetcher()> fetcher) {
  return [reg, dataDir, tools, fetcher](const base::Context& ctx,
                                        const std::function<void(const std::string&)>& status) -> base::Result<void> {
    std::string cls = engineFor(detectGPUs(tools), tools);
    if (cls.empty()) {
      if (!cpuEngineAvailable()) return base::Error("no llama.cpp build for this computer");
      cls = "cpu";
    }
    base::log::Info("installing the local engine", {{"engine", cls}});
    Fetcher f = fetcher();  // one per install, so parallel installs share no progress
    auto dir = ensureEngine(ctx, f, reg.get(), dataDir, cls, status);
    if (!dir) return dir.error();
    return base::Ok();
  };
}

base::Result<std::string> LocalRunner::server(const base::Context& ctx) {
  auto found = findServer(ctx);
  if (found || !Install) return found;
  if (Background) {
    installInBackground();
    return base::Error(std::string(kEngineRetryText));
  }
  auto installed = Install(ctx, Report ? Report : [](const std::string&) {});
  if (!installed) {
    return base::Wrapf(installed.error(),
                       "the local engine (llama.cpp) is not installed yet and could not be downloaded now; connect "
                       "to the network once\n{}",
                       installed.error().message());
  }
  return findServer(ctx);
}

void LocalRunner::installInBackground() {
  std::shared_ptr<engineInstall> st = inst_;
  {
    std::lock_guard lock(st->mu);
    if (st->running) return;
    st->running = true;
    st->status = "准备下载本机引擎";
  }
  // Not tied to a request and never cancelled; it holds what it uses.
  std::thread([st, install = Install] {
    auto r = install(base::Background(), [st](const std::string& text) {
      std::lock_guard lock(st->mu);
      st->status = text;
    });
    std::lock_guard lock(st->mu);
    st->running = false;
    st->status = r ? "" : "本机引擎没装上：" + r.error().message();
    if (!r) base::log::Warn("local engine install", {{"err", r.error()}});
  }).detach();
}

std::pair<std::string, bool> LocalRunner::InstallStatus() {
  std::lock_guard lock(inst_->mu);
  return {inst_->status, inst_->running};
}

base::Result<void> LocalRunner::EnsureEngine(const base::Context& ctx,
                                             const std::function<void(const std::string&)>& status) {
  if (EngineReady() || !Install) return base::Ok();
  return Install(ctx, status ? status : [](const std::string&) {});
}

}  // namespace client

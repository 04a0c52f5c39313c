// The engine build installs of the local runner: in the background for the page server's
// runner, in the caller's task for the command line's, and after a model pull.
#include <thread>

#include "base/fs.h"
#include "base/log.h"
#include "client/engines/local_runner.h"
#include "client/gpu/gpu.h"
#include "client/install/install.h"

namespace client {

// Looks only for a built-in entry whose key is the system's name followed by "/cpu"; whether its
// files can be checked is decided later, in installableClass.
bool cpuEngineAvailable() {
  const std::string key = std::string(kOS) + "/cpu";
  for (const auto& [k, a] : builtinLlamaBuilds()) {
    if (k == key) return true;
  }
  return false;
}

namespace {

// The engine class whose build the install fetches for this computer, once this build can
// fetch it; else the refusal, which names where the server program goes instead.
base::Result<std::string> installableClass(RegistryStore* reg, const std::string& dataDir, const Tools& tools) {
  // An empty class means that no GPU engine fits; it becomes "cpu" below, provided a CPU build
  // exists.
  std::string cls = engineFor(detectGPUs(tools), tools);
  base::Result<void> usable = base::Ok();
  if (cls.empty() && !cpuEngineAvailable()) {
    usable = base::Error("no llama.cpp build for this computer");
  } else {
    if (cls.empty()) cls = "cpu";
    auto build = runtimeBuild(reg, "llamacpp", cls);
    // The digests are demanded here, before any fetch, so an install that could not be verified is
    // refused without downloading.
    usable = build ? requireDigests(build->Assets) : base::Result<void>(build.error());
  }
  if (usable) return cls;
  const std::string program =
      base::fs::Join(base::fs::Join(base::fs::Join(dataDir, "llama"), cls.empty() ? "cpu" : cls), "llama-server");
  // Two layers are built: the inner one ties the plain reason to ErrEngineRefused, the outer one
  // adds the advice for the user. Callers can thus still test for ErrEngineRefused, and
  // refusalReason can take off the outer layer for the log.
  const base::Error reason = base::Wrapf(ErrEngineRefused, "{}", usable.error().message());
  return base::Wrapf(reason, "这个版本不能自己安装本机引擎（{}）。请把 llama-server 放到 {}，好了再试",
                     reason.message(), program);
}

// The reason of a refusal as the install gave it: the error the answer's text wraps.
const base::Error& refusalReason(const base::Error& refusal) {
  // The result can refer to the argument itself, so it must not outlive it.
  return refusal.cause() ? *refusal.cause() : refusal;
}

}  // namespace

std::function<base::Result<void>()> localEngineCheck(std::shared_ptr<RegistryStore> reg, std::string dataDir,
                                                     Tools tools) {
  // The captures are copies, and the shared pointer keeps the registry alive for as long as the
  // check is held. The class is worked out on each call, so a changed registry or GPU counts at
  // once.
  return [reg, dataDir, tools]() -> base::Result<void> {
    auto cls = installableClass(reg.get(), dataDir, tools);
    if (!cls) return cls.error();
    return base::Ok();
  };
}

std::function<base::Result<void>(const base::Context&, const std::function<void(const std::string&)>&)>
localEngineInstaller(std::shared_ptr<RegistryStore> reg, std::string dataDir, Tools tools,
                     std::function<Fetcher()> fetcher) {
  return [reg, dataDir, tools, fetcher](const base::Context& ctx,
                                        const std::function<void(const std::string&)>& status) -> base::Result<void> {
    // The choice is made again here, because the installer can also run without localEngineCheck
    // before it.
    auto chosen = installableClass(reg.get(), dataDir, tools);
    if (!chosen) return chosen.error();
    const std::string& cls = *chosen;
    base::log::Info("installing the local engine", {{"engine", cls}});
    Fetcher f = fetcher();  // one per install, so parallel installs share no progress
    auto dir = ensureEngine(ctx, f, reg.get(), dataDir, cls, status);
    if (!dir) return dir.error();
    return base::Ok();
  };
}

base::Result<std::string> LocalRunner::server(const base::Context& ctx) {
  auto found = findServer(ctx);
  // Without an installer the failed lookup is the answer as it stands.
  if (found || !Install) return found;
  if (Installable) {
    // Asked before the background branch, so that a refusal reaches the very first request instead
    // of a promise to retry that could not be kept.
    if (auto ok = Installable(); !ok) {
      noteRefusal(ok.error());
      return ok.error();
    }
  }
  if (Background) {
    installInBackground();
    // The request does not wait: it gets the retry text both when it starts the install and when
    // one is already running.
    return base::Error(std::string(kEngineRetryText));
  }
  auto installed = Install(ctx, Report ? Report : [](const std::string&) {});
  // A refusal is passed on unwrapped, as its text already says what to do and the advice about the
  // network below would mislead.
  if (!installed && installed.error().is(ErrEngineRefused)) {
    noteRefusal(installed.error());
    return installed.error();
  }
  if (!installed) {
    return base::Wrapf(installed.error(),
                       "the local engine (llama.cpp) is not installed yet and could not be downloaded now; connect "
                       "to the network once\n{}",
                       installed.error().message());
  }
  // The installer reports success but no path, so the lookup runs again.
  return findServer(ctx);
}

void LocalRunner::noteRefusal(const base::Error& refusal) {
  std::lock_guard lock(inst_->mu);
  // The status is renewed each time, since a background install may have overwritten it, but the
  // same refusal is logged only once. A refusal with another text is logged again.
  inst_->status = refusal.message();
  if (inst_->refused == refusal.message()) return;
  inst_->refused = refusal.message();
  base::log::Warn("local engine install", {{"err", refusalReason(refusal)}});
}

void LocalRunner::installInBackground() {
  // The thread holds this shared state and a copy of Install, never the runner itself, which may
  // be gone before the install ends.
  std::shared_ptr<engineInstall> st = inst_;
  {
    // Testing and setting running under one lock is what keeps two simultaneous requests from
    // starting two installs.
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
    // The flag and the final text change under one lock, so InstallStatus cannot report a finished
    // install with a leftover progress text.
    std::lock_guard lock(st->mu);
    st->running = false;
    st->status = r ? "" : "本机引擎没装上：" + r.error().message();
    if (r) return;
    // Other failures, such as a lost connection, are logged at every attempt; refusals follow the
    // once-per-text rule of noteRefusal.
    if (!r.error().is(ErrEngineRefused)) {
      base::log::Warn("local engine install", {{"err", r.error()}});
    } else if (st->refused != r.error().message()) {
      st->refused = r.error().message();
      base::log::Warn("local engine install", {{"err", refusalReason(r.error())}});
    }
  }).detach();
}

std::pair<std::string, bool> LocalRunner::InstallStatus() {
  std::lock_guard lock(inst_->mu);
  return {inst_->status, inst_->running};
}

base::Result<void> LocalRunner::EnsureEngine(const base::Context& ctx,
                                             const std::function<void(const std::string&)>& status) {
  // Neither Background nor Installable is consulted: the install runs in the caller's task, and
  // its error is returned without added advice.
  if (EngineReady() || !Install) return base::Ok();
  return Install(ctx, status ? status : [](const std::string&) {});
}

}  // namespace client

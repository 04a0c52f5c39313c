// The worker that runs this computer's one hive host over the local VM, and the registry
// of workers by data folder that the settings reconcile.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "agent/cell/cell.h"
#include "agent/hive/host.h"
#include "agent/store/http_store.h"
#include "base/fs.h"
#include "base/http/client.h"
#include "base/log.h"
#include "base/strings.h"
#include "client/agents/hive_error.h"
#include "client/cli/cli_run.h"
#include "client/vm/hive.h"
#include "client/vm/hive_vm.h"
#include "client/vm/vm_share.h"

namespace client {

namespace {

// Both go into the facts sent at enrolment, as "hive-rootfs <version> (<processor>)".
constexpr std::string_view kGuestRootfs = "2026.11.29";
constexpr std::string_view kGuestProcessor = "x86_64";

// Spaces go first, as they would hide a trailing slash: " a/b// " becomes "a/b", and " / " becomes
// empty. EnsureEnrolled compares the result with the saved dispatcher, so a setting written with a
// final slash does not cause a second enrolment.
std::string trimBase(std::string_view s) {
  std::string out(base::TrimSpace(s));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::shared_ptr<base::http::Client> clientWithTimeout(base::Duration timeout) {
  return std::make_shared<base::http::Client>(base::http::ClientOptions{.timeout = timeout});
}

std::string computerName() {
  char name[256] = {};
  // One byte less than the buffer is offered, so the last byte stays zero and ends the string even
  // when the name is cut. An empty result makes Start use the host ID instead.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return std::string(base::TrimSpace(name));
}

// A shared task's cell: its commands in flight are counted so that the decision does not
// take them for the person's own work.
class sharedTaskCell : public agent::Cell, public agent::Resetter {
 public:
  sharedTaskCell(std::shared_ptr<agent::Cell> inner, std::shared_ptr<std::atomic<int64_t>> inFlight)
      : inner_(std::move(inner)), inFlight_(std::move(inFlight)) {}

  base::Result<agent::ExecResult> Exec(const base::Context& ctx, const agent::ExecRequest& req) override {
    // Raised before the command enters the VM. The other way round, a decision taken in between
    // would see an active task that nobody claims and report the owner as busy.
    inFlight_->fetch_add(1);
    // Lowers the count on every way out, and only after the inner command has returned.
    struct leave {
      std::atomic<int64_t>& n;
      ~leave() { n.fetch_sub(1); }
    } done{*inFlight_};
    return inner_->Exec(ctx, req);
  }
  bool Network() const override { return inner_->Network(); }
  base::Result<void> Reset(const base::Context& ctx) override {
    // An inner cell need not support a reset; for one that does not, a reset succeeds without
    // doing anything.
    if (auto* r = dynamic_cast<agent::Resetter*>(inner_.get())) return r->Reset(ctx);
    return base::Ok();
  }

 private:
  std::shared_ptr<agent::Cell> inner_;
  std::shared_ptr<std::atomic<int64_t>> inFlight_;
};

// Guards the map that shareWorkers() returns. Reconciling calls Running() while holding it, so it
// is taken before a worker's mu_; code that holds mu_ must not ask for this one.
std::mutex shareWorkersMu;
std::map<std::string, std::shared_ptr<VMShareWorker>>& shareWorkers() {
  // Built at first use, so it does not depend on the order in which globals are set up.
  static std::map<std::string, std::shared_ptr<VMShareWorker>> workers;
  return workers;
}

}  // namespace

// The reconciler's inputs, read afresh at each call. The VM's ActiveTasks counts every
// command in it, shared tasks' included; the caller takes those out.
VMShareInputs vmShareSettingsInputs(Store& store, VMManager& mgr) {
  const Config cfg = store.Get();
  const VMStatus st = mgr.Status();
  // A stopped VM counts as ready, as a running one does; every other state does not. MinIdle stays
  // zero, which leaves the decision at its own default span.
  VMShareInputs in{.ConsentShareIdle = cfg.Hive && cfg.Hive->VMShareIdle,
                   .VMReady = st.State == "running" || st.State == "stopped",
                   .Power = DetectPowerState()(),
                   .MinIdle = {},
                   .OwnerActiveTasks = st.ActiveTasks};
  // The second value says whether the probe knows. When it does not, the idle time that the VM
  // manager reports takes its place.
  auto [idle, ok] = DetectUserIdle()();
  in.IdleFor = ok ? idle : base::kSecond * st.IdleSeconds;
  return in;
}

// The flag is set under the lock, so a waiter cannot check it, miss the notification and then
// sleep for good.
void VMShareWorker::doneSignal::signal() {
  std::lock_guard lock(mu);
  done = true;
  cv.notify_all();
}

// The flag is never cleared, so a wait after the end returns at once. That is what lets Stop be
// called twice.
void VMShareWorker::doneSignal::wait() {
  std::unique_lock lock(mu);
  cv.wait(lock, [this] { return done; });
}

agent::HostFacts VMShareWorker::facts() const {
  // The count is followed by five zeros in CPUMax, so 4 CPUs give "400000 100000": a quota of four
  // periods in the form of cgroup's cpu.max.
  const int cpus = cfg_.CPUs < 1 ? 2 : cfg_.CPUs;
  // 64 bits wide because the limit is given in bytes: 4096 MiB are 4294967296, which no longer
  // fits in 32 bits.
  const int64_t mem = cfg_.MemoryMiB < 1 ? 2048 : cfg_.MemoryMiB;
  return agent::HostFacts{.GVisor = true,
                          .Rootfs = fmt::format("hive-rootfs {} ({})", kGuestRootfs, kGuestProcessor),
                          .GPU = false,
                          .CPUMax = fmt::format("{}00000 100000", cpus),
                          .MemMax = std::to_string(mem * 1048576),
                          .Slots = 1,
                          .Caps = {"journal-page"}};
}

// With two commands in the VM and one of them shared, 2 - 1 leaves 1, and the owner is busy. The
// two counts are read at different moments, and a shared command is counted here before the VM
// counts it, so the difference can fall to -1 and is held at 0.
VMShareDecision VMShareWorker::decide() const {
  VMShareInputs in = cfg_.EvalInputs ? cfg_.EvalInputs() : VMShareInputs{};
  in.OwnerActiveTasks = std::max<int64_t>(0, in.OwnerActiveTasks - sharedCommands_->load());
  return EvaluateVMShare(in);
}

// The host calls this as its Hold function: an empty string lets it ask for work. A refusal
// without a reason therefore has to become "held", or it would read as permission.
std::string VMShareWorker::hold() const {
  if (!cfg_.EvalInputs) return "no_evaluator";
  const VMShareDecision d = decide();
  if (d.Allowed) return "";
  return d.Reason.empty() ? "held" : d.Reason;
}

// Empty until EnsureEnrolled has succeeded once on this worker.
std::string VMShareWorker::HostID() {
  std::lock_guard lock(mu_);
  return hostID_;
}

bool VMShareWorker::Running() {
  std::lock_guard lock(mu_);
  return running_;
}

// Reuses the saved enrolment when it has a token and belongs to the same dispatcher, and otherwise
// enrols with the same seal key and saves the answer. mu_ is held only to set hostID_, never
// during the request.
base::Result<VMShareEnrolled> VMShareWorker::EnsureEnrolled(const base::Context& ctx) {
  auto key = loadOrCreateShareSealKey(cfg_.DataDir);
  if (!key) return key.error();
  const std::string dispatcher = trimBase(cfg_.Dispatcher);
  if (dispatcher.empty()) return base::Error("vm share: dispatcher URL is empty");
  if (auto saved = loadShareEnrolment(cfg_.DataDir);
      saved && !saved->Token.empty() && saved->Dispatcher == dispatcher) {
    std::lock_guard lock(mu_);
    hostID_ = saved->HostID;
    return VMShareEnrolled{std::move(*key), saved->HostID, saved->Token, dispatcher, saved->State};
  }
  const std::string apiKey(base::TrimSpace(cfg_.APIKey));
  // The account key is needed only from here on, so a worker with a usable saved enrolment starts
  // without one.
  if (apiKey.empty()) return hiveError("not_signed_in", "还没有登录，不能注册空闲共享节点。");
  auto client = cfg_.Client ? cfg_.Client : clientWithTimeout(base::kSecond * 60);
  auto en = agent::EnrollHost(ctx, dispatcher, client, apiKey, *key, facts());
  if (!en) return en.error().wrap("enroll local VM host");
  base::log::Info("local VM enrolled as public Hive host", {{"host", en->ID}, {"state", en->State}, {"why", en->Why}});
  // Saved before hostID_ is set: if the write fails, the caller gets the error and HostID() keeps
  // its earlier value.
  if (auto ok = saveShareEnrolment(cfg_.DataDir, {en->ID, en->Token, dispatcher, en->State}); !ok) return ok.error();
  std::lock_guard lock(mu_);
  hostID_ = en->ID;
  return VMShareEnrolled{std::move(*key), en->ID, en->Token, dispatcher, en->State};
}

// Returns once the host's thread is launched. What goes wrong in the host after that shows only in
// the log and in Running(). The worker must be owned by a shared_ptr.
base::Result<void> VMShareWorker::Start(const base::Context& ctx) {
  if (Running()) return base::Ok();
  auto en = EnsureEnrolled(ctx);
  if (!en) return en.error();

  std::string storeURL = trimBase(cfg_.StoreURL);
  // The enrolment's dispatcher is already trimmed, so the path can be added without doubling the
  // slash.
  if (storeURL.empty()) storeURL = en->Dispatcher + "/hive/store";
  std::vector<std::string> modelURLs = cfg_.ModelURLs;
  if (modelURLs.empty()) modelURLs = {en->Dispatcher + "/v1"};
  std::string name(base::TrimSpace(cfg_.HostName));
  // The configured name comes first, then the computer's, as in "desk-vm" for "desk", and last the
  // host ID.
  if (name.empty()) {
    const std::string computer = computerName();
    name = computer.empty() ? en->HostID : computer + "-vm";
  }
  const std::string workDir = base::fs::Join(base::fs::Join(cfg_.DataDir, "hive"), "agents");
  if (auto ok = base::fs::MkdirAll(workDir, 0700); !ok) return ok.error();

  VMShareCellFactory inner = cfg_.NewCell;
  if (!inner) {
    std::shared_ptr<VMManager> mgr = VMManagerFor(cfg_.DataDir);
    // For a workspace ".../agents/t1/workspace" the bot is "t1". The lambda keeps the manager
    // alive for as long as cells may be asked for.
    inner = [mgr](const std::string& workspace, const std::string&) -> base::Result<std::shared_ptr<agent::Cell>> {
      // The task's folder names the bot, as an agent's folder does.
      const std::string bot = std::filesystem::path(workspace).parent_path().filename().string();
      return std::shared_ptr<agent::Cell>(std::make_shared<managedVMCell>(mgr, bot));
    };
  }
  // The host's callbacks hold the worker, so it lives at least as long as its host. The worker
  // keeps no pointer back to the host, only cancel_ and done_, so the two do not keep each other
  // alive.
  auto self = shared_from_this();
  VMShareCellFactory counted = [self, inner](const std::string& workspace,
                                             const std::string& state) -> base::Result<std::shared_ptr<agent::Cell>> {
    {
      // The lock makes reading, raising and writing the saved count one step among this worker's
      // tasks. A task is counted before its cell is made, so it counts even when making the cell
      // fails.
      std::lock_guard lock(self->mu_);
      (void)recordVMShareTask(self->cfg_.DataDir, base::SystemClock().Now());
    }
    auto cell = inner(workspace, state);
    if (!cell) return cell.error();
    // The wrapper goes around cells from a configured factory as well, so their commands are also
    // left out of the owner's work.
    return std::shared_ptr<agent::Cell>(std::make_shared<sharedTaskCell>(*cell, self->sharedCommands_));
  };

  auto client = cfg_.Client ? cfg_.Client : clientWithTimeout(base::kSecond * 300);
  auto host = std::make_shared<agent::HiveHost>();
  host->Dispatcher = en->Dispatcher;
  host->Token = en->Token;
  host->Client = client;
  host->Key = en->Key;
  // The store's token comes from the permit function that the host hands in, not from the host's
  // own token. As a function, it can give another permit later in the task.
  host->StoreFor = [storeURL, client](std::function<std::string()> permit) {
    auto s = std::make_shared<agent::HTTPStore>();
    s->BaseURL = storeURL;
    s->Client = client;
    s->TokenFunc = std::move(permit);
    return std::shared_ptr<agent::Store>(s);
  };
  host->WorkDir = workDir;
  host->Name = name;
  host->Facts = facts();
  host->NewCell = counted;
  host->NewModel = cfg_.NewModel;
  host->ModelURLs = modelURLs;
  // Tasks whose own model address this host does not accept fall back to the platform's
  // gateway, which is the dispatcher's base.
  host->PlatformGateway = en->Dispatcher + "/v1";
  host->PollEvery = cfg_.PollEvery;
  host->BeatEvery = cfg_.BeatEvery;
  host->Hold = [self] { return self->hold(); };

  // The host outlives the call that started it: its context is its own.
  auto [hostCtx, cancel] = base::WithCancel(base::Background());
  // Each run needs its own signal, because one that has been used stays done.
  auto done = std::make_shared<doneSignal>();
  {
    std::lock_guard lock(mu_);
    // Enrolling ran without the lock, so another Start may have got this far first. The later one
    // cancels its own context and its host never runs.
    if (running_) {
      cancel();
      return base::Ok();
    }
    running_ = true;
    // Set together with running_, before the thread exists, so a Stop that comes right after finds
    // this run's context and signal.
    cancel_ = cancel;
    done_ = done;
  }
  std::thread([self, host, hostCtx = hostCtx, done] {
    auto ran = host->Run(hostCtx);
    // Being cancelled is the normal end after Stop. Any other error is logged here, as Start
    // returned long before.
    if (!ran && !ran.error().is(base::ErrCanceled)) {
      base::log::Warn("local VM share worker stopped", {{"err", ran.error()}});
    }
    {
      // Cleared before the signal, so that Running() is already false when Stop returns.
      std::lock_guard lock(self->mu_);
      self->running_ = false;
    }
    done->signal();
  }).detach();
  return base::Ok();
}

// The pair is copied under mu_ but waited on without it: the host's thread takes mu_ to clear
// running_ and to count tasks, and would otherwise never reach the signal. With no run yet both
// are empty and nothing happens.
void VMShareWorker::Stop() {
  base::CancelFunc cancel;
  std::shared_ptr<doneSignal> done;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
    done = done_;
  }
  if (cancel) cancel();
  if (done) done->wait();
}

// Brings the folder's worker in line with the setting: off stops and forgets it, and on starts one
// unless one is running. The registry lock is not held while a new worker enrols, since that waits
// on the network.
base::Result<void> ReconcileVMShareWorker(const base::Context& ctx, Store& store) {
  const Config cfg = store.Get();
  const bool on = cfg.Hive && cfg.Hive->VMShareIdle;
  const std::string dir = store.Dir();
  {
    std::unique_lock lock(shareWorkersMu);
    auto it = shareWorkers().find(dir);
    std::shared_ptr<VMShareWorker> current = it == shareWorkers().end() ? nullptr : it->second;
    if (!on) {
      // Taken out of the map first and stopped after the unlock, so that status calls need not
      // wait for a task that is being ended.
      if (it != shareWorkers().end()) shareWorkers().erase(it);
      lock.unlock();
      if (current) current->Stop();
      return base::Ok();
    }
    // A running worker keeps the configuration it was started with.
    if (current && current->Running()) return base::Ok();
  }
  auto platform = cliPlatform(store);
  if (!platform) return platform.error();

  std::shared_ptr<VMManager> mgr = VMManagerFor(dir);
  Store* settings = &store;  // the client's store lives as long as the process
  const VMManager::Sizes size = mgr->sizes();
  auto worker = std::make_shared<VMShareWorker>(VMShareWorkerConfig{
      .DataDir = dir,
      .Dispatcher = platform->base,
      .APIKey = platform->key,
      .CPUs = size.CPUs,
      .MemoryMiB = size.MemoryMiB,
      .EvalInputs = [settings, mgr] { return vmShareSettingsInputs(*settings, *mgr); },
  });
  // A worker that could not start is not registered.
  if (auto ok = worker->Start(ctx); !ok) return ok.error();

  std::lock_guard lock(shareWorkersMu);
  auto& slot = shareWorkers()[dir];
  // The slot may hold a worker that has ended, whose Stop returns at once, or one that another
  // call started meanwhile. Stopping it leaves a single host for the folder.
  if (slot && slot != worker) slot->Stop();
  slot = worker;
  return base::Ok();
}

// The counts come from disk, so they are there without a worker too. The host ID comes from the
// live worker and otherwise from the saved enrolment, so it still shows after sharing is switched
// off.
VMShareStats VMShareStatus(const std::string& dataDir) {
  auto [served, last] = loadVMShareStatsDisk(dataDir);
  VMShareStats s{.TasksServed = served, .LastTaskAt = last};
  // The copied pointer keeps the worker alive after the lock is released, even if another thread
  // takes it out of the map.
  std::shared_ptr<VMShareWorker> w;
  {
    std::lock_guard lock(shareWorkersMu);
    auto it = shareWorkers().find(dataDir);
    if (it != shareWorkers().end()) w = it->second;
  }
  if (w) {
    s.Running = w->Running();
    s.HostID = w->HostID();
  }
  if (s.HostID.empty()) {
    if (auto saved = loadShareEnrolment(dataDir)) s.HostID = saved->HostID;
  }
  return s;
}

// Makes the same correction as decide(), for callers outside the worker. Without a registered
// worker the VM's count stands as it is.
VMShareInputs VMShareInputsFor(Store& store, VMManager& mgr) {
  VMShareInputs in = vmShareSettingsInputs(store, mgr);
  std::shared_ptr<VMShareWorker> w;
  {
    std::lock_guard lock(shareWorkersMu);
    auto it = shareWorkers().find(store.Dir());
    if (it != shareWorkers().end()) w = it->second;
  }
  if (w) in.OwnerActiveTasks = std::max<int64_t>(0, in.OwnerActiveTasks - w->sharedCommands());
  return in;
}

void StopAllVMShareWorkers() {
  std::map<std::string, std::shared_ptr<VMShareWorker>> taken;
  {
    std::lock_guard lock(shareWorkersMu);
    // Empties the registry in one step, so that the waiting in Stop happens without the lock.
    taken.swap(shareWorkers());
  }
  for (auto& [dir, w] : taken) w->Stop();
}

}  // namespace client

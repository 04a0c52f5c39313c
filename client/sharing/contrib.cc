// The sharing manager's loop: the step state machine, preparation, the idle rule, and the
// start and stop of the first node.
#include "client/sharing/contrib.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/log.h"
#include "base/strconv.h"
#include "client/install/install.h"
#include "client/platform/platform.h"
#include "client/registry/registry.h"
#include "client/system/childproc.h"
#include "client/system/free_port.h"

namespace client {
namespace {

constexpr base::Duration kJoinLimit = base::kSecond * 30;
constexpr base::Duration kTokenKept = base::kSecond * 30;
constexpr base::Duration kStopWait = base::kSecond * 10;

constexpr std::string_view kNoGPU =
    "没有找到这个客户端能用的 GPU（没有显卡的电脑可以在共享设置里改为共享处理器）";
constexpr std::string_view kKeyRetired =
    "这台电脑上的账户密钥已经失效（账户可能已经合并到别的账户）。请用合并后账户的密钥重新登录。";

// The next back-off: `factor` times the last, within [lo, hi].
base::Duration grow(base::Duration last, int factor, base::Duration lo, base::Duration hi) {
  // A zero `last` gives `lo`, which is how the first failure gets its delay.
  return std::clamp(last * factor, lo, hi);
}

std::string hostName() {
  // The buffer starts zeroed and its last byte is withheld from the call, so a cut-off name is
  // still terminated.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Whether the built-in table has a processor build for this system.
bool builtinCPUBuild() {
  const std::string key = std::string(kOS) + "/cpu";
  for (const auto& [k, a] : builtinLlamaBuilds()) {
    if (k == key) return true;
  }
  return false;
}

}  // namespace

// p_ is declared before pid_ and so is initialised first; the ID has to be read from p_ because
// `p` has been moved from.
process::process(std::unique_ptr<base::proc::Process> p) : p_(std::move(p)), pid_(p_->pid()) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  exitCtx_ = ctx;
  raise_ = cancel;
}

bool process::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

// Returns at once when the process has already ended, and the predicate covers spurious wake-ups.
bool process::waitEnd(base::Duration d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::nanoseconds(d.nanoseconds()), [&] { return ended_; });
}

std::string process::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

base::Result<std::shared_ptr<process>> startNode(const base::Context&, const std::vector<std::string>& args,
                                                 const std::string& logPath) {
  if (args.empty()) return base::Error("no program to start");
  auto fd = openLog(logPath);
  if (!fd) return fd.error();
  base::proc::Command cmd{.path = args[0], .args = {args.begin() + 1, args.end()}};
  cmd.input = base::proc::Input::kNull;
  cmd.output = base::proc::Output::kFile;
  cmd.outputFd = *fd;
  hideWindow(cmd);
  auto started = base::proc::Start(cmd);
  ::close(*fd);
  if (!started) return started.error();
  auto p = std::make_shared<process>(std::move(*started));
  // The detached thread holds its own reference, so the process object outlives a manager that has
  // dropped it and the child is still waited for.
  std::thread([p] {
    base::proc::ExitStatus st = p->p_->Wait();
    {
      // The reason and the flag change under one lock, so whoever sees ended_ also finds err_
      // filled in. raise_ comes after both, so a callback on exit() finds ended() true.
      std::lock_guard lock(p->mu_);
      auto e = st.Err();
      p->err_ = e ? e->message() : "exit status 0";
      p->ended_ = true;
    }
    p->cv_.notify_all();
    p->raise_();
  }).detach();
  return p;
}

Manager::Manager(Store& store, std::shared_ptr<Platform> platform, std::string dir, std::string nodeBin)
    : store_(store), platform_(std::move(platform)), dir_(std::move(dir)), nodeBin_(std::move(nodeBin)) {
  status_.Since = clock->Now();
  fetcher = NewFetcher();
  Prep = [this](const base::Context& ctx, const std::string& engine) { return prepare(ctx, engine); };
  Groups = [this](const std::string& setting) { return splitRule(setting); };
  HostName = hostName;
  auto [life, end] = base::WithCancel(base::Background());
  life_ = life;
  endLife_ = end;
}

// The order matters. The loop is joined first, because it owns `child` and spawns tasks; then the
// nodes are stopped; then ending life_ wakes the token watchers so that their threads can be
// joined. tasksMu_ is held during those joins, so a task must not call spawn itself.
Manager::~Manager() {
  base::CancelFunc cancel = std::exchange(cancel_, nullptr);
  if (cancel) cancel();
  if (loop_.joinable()) loop_.join();
  stopChild();
  endLife_();
  std::lock_guard lock(tasksMu_);
  for (auto& [t, done] : tasks_) t.join();
}

void Manager::spawn(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(tasksMu_);
  // Finished threads are joined and dropped here, so the list does not grow with each step. The
  // flag is a task's last action, which keeps these joins short.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (*it->second) {
      it->first.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  tasks_.emplace_back(std::thread([fn = std::move(fn), done] {
                        fn();
                        *done = true;
                      }),
                      done);
}

std::unique_ptr<Manager> NewManager(Store& store, std::shared_ptr<Platform> platform, std::string dir,
                                    std::string nodeBin) {
  return std::make_unique<Manager>(store, std::move(platform), std::move(dir), std::move(nodeBin));
}

ShareStatus Manager::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void Manager::set(const std::string& state, const std::string& detail) {
  std::lock_guard lock(mu_);
  // Repeating the same state keeps its start time; only the detail is replaced.
  if (state != status_.State) status_.Since = clock->Now();
  status_.State = state;
  status_.Detail = detail;
}

void Manager::Apply() {
  const Config cfg = store_.Get();
  const bool wanted = (sharing(cfg) || ownOnly(cfg)) && !store_.Key().empty();
  std::unique_lock lock(mu_);
  const bool running = bool(cancel_);
  if (wanted) {
    // A running loop reads the settings again at each step, so it needs no restart here.
    if (running) return;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    // loop_ must not be joinable at this point, since assigning over a joinable std::thread
    // terminates the program. Stop moves the old thread out together with cancel_, whose presence
    // marks a running loop.
    loop_ = std::thread([this, ctx] { loop(ctx); });
    return;
  }
  // Stop takes mu_ itself, and the mutex is not recursive.
  lock.unlock();
  if (running) Stop();
}

// Takes the loop's handles out under mu_ but joins without it, because the step being waited for
// may need mu_ in set. The nodes are stopped after the join, when the loop no longer uses `child`.
void Manager::Stop() {
  base::CancelFunc cancel;
  std::thread loop;
  {
    std::lock_guard lock(mu_);
    cancel = std::exchange(cancel_, nullptr);
    loop = std::move(loop_);
  }
  if (cancel) cancel();
  if (loop.joinable()) loop.join();
  stopChild();
  set("off", "");
}

void Manager::loop(const base::Context& ctx) {
  step(ctx);
  while (!clock->Sleep(ctx, Tick)) step(ctx);
}

// One pass of the state machine: check that sharing is wanted, deal with a node that ended or runs
// in the wrong mode, prepare once, apply the idle rule, then start or tend the nodes. An early
// return leaves the rest to a later tick.
void Manager::step(const base::Context& ctx) {
  const Config cfg = store_.Get();
  const bool own = ownOnly(cfg);
  if ((!sharing(cfg) && !own) || store_.Key().empty()) {
    stopChild();
    set("off", "");
    return;
  }
  if (child) {
    // The mode is fixed when a node starts, so a switch stops it here and a later step starts it
    // in the new mode.
    if (own != runOwnOnly_) {
      stopChild();
      return;
    }
    if (child->ended()) {
      const std::string why = child->err();
      child.reset();
      refreshOwned();
      {
        std::lock_guard lock(mu_);
        ++status_.Restarts;
      }
      // A node that keeps ending before the next step sees it running waits 5, 15, 45 and then 120
      // seconds (45 times 3 is 135, cut to 120).
      backoff = grow(backoff, 3, base::kSecond * 5, base::kSecond * 120);
      retryAfter = clock->Now() + backoff;
      set("error", fmt::format("节点停了（{}），{} 秒后重试", why, backoff.nanoseconds() / base::kSecond.nanoseconds()));
      return;
    }
  }
  if (!prep) {
    if (clock->Now() < retryAfter) return;
    std::string engine = engineFor(GPUs());
    // The processor is a fallback for a computer without a GPU engine. It needs own-only mode or a
    // current consent that includes the processor, and a built-in build for this system.
    if (engine.empty() && (own || (consentCurrent(cfg) && cfg.Consent->ShareCPU)) && builtinCPUBuild()) engine = "cpu";
    if (engine.empty()) {
      set("no-gpu", std::string(kNoGPU));
      return;
    }
    {
      std::lock_guard lock(mu_);
      status_.Engine = engine;
    }
    // mu_ must be free here, because prepare reports its progress through set, which locks it.
    auto p = Prep(ctx, engine);
    if (!p) {
      // A cancelled context means sharing is being stopped, so it counts neither as an error nor
      // towards the back-off.
      if (ctx.Done()) return;
      backoff = grow(backoff, 2, base::kSecond * 15, base::kSecond * 300);
      retryAfter = clock->Now() + backoff;
      set("error", p.error().message());
      return;
    }
    std::lock_guard lock(mu_);
    prep = *p;
  }

  auto [ok, why] = allowed(cfg);
  // With the CPU engine the processor rule replaces the GPU rule's answer. Own-only mode ignores
  // both, as the next condition shows.
  if (prep->engine == "cpu") std::tie(ok, why) = allowedCPU(cfg);
  const std::string runState = own ? "own" : "running";
  if (own || ok) {
    if (child && ownChanged(cfg)) {
      stopChild();
      return;
    }
    if (child) {
      set(runState, "");
      // The back-off is cleared only when a later step finds the node still running, not straight
      // after the start; otherwise a node that ends at once would be restarted at the shortest
      // delay each time.
      backoff = {};
      // Both run as tasks so that an install does not hold up the loop. They get the loop's
      // context, which Stop cancels.
      spawn([this, ctx] { installRequested(ctx); });
      spawn([this, ctx] { installDescribed(ctx); });
      stepAgents(ctx, cfg);
      return;
    }
    if (clock->Now() < retryAfter) return;
    if (auto started = startFirst(ctx, cfg); !started) {
      backoff = grow(backoff, 2, base::kSecond * 10, base::kSecond * 300);
      retryAfter = clock->Now() + backoff;
      set("error", started.error().message());
      return;
    }
    set(runState, "");
    stepAgents(ctx, cfg);
    return;
  }
  if (child) stopChild();
  set("waiting", why);
}

// A cached reading also depends on the node's process ID, so starting or stopping the node forces
// a new one even within UseEvery.
client::GPUUse Manager::gpuUse() {
  const int root = child ? child->pid() : 0;
  const base::Time now = clock->Now();
  if (!useAt_.IsZero() && now - useAt_ < UseEvery && useRoot_ == root) return use_;
  use_ = GPUUse(root);
  useAt_ = now;
  useRoot_ = root;
  return use_;
}

// Without idle-only consent the answer is yes. Otherwise a usable reading of 20% or more refuses
// and restarts the idle period. Below that, a running node goes on, while a stopped one waits:
// with IdleMinutes at 10 and the GPU free since 12:00, it may start at 12:10.
std::pair<bool, std::string> Manager::allowed(const Config& cfg) {
  if (!cfg.Consent || !cfg.Consent->IdleOnly) return {true, ""};
  const client::GPUUse u = gpuUse();
  const base::Time now = clock->Now();
  if (u.Known && (!child || u.Attributed)) {
    if (u.Pct >= 20) {
      freeSince = base::Time();
      return {false, fmt::format("显卡正在被你的程序使用（{} 占 {:.0f}%），空闲后才共享",
                                 u.Who.empty() ? "别的程序" : u.Who, u.Pct)};
    }
    if (freeSince.IsZero()) freeSince = now;
    if (!child && now - freeSince < base::kMinute * cfg.Consent->IdleMinutes) {
      return {false, fmt::format("显卡空闲满 {} 分钟后才共享", cfg.Consent->IdleMinutes)};
    }
    return {true, ""};
  }
  if (!u.Known && !child) {
    return {false, "这台电脑的显卡暂时没法判断是否被你使用；在设置里选择“随时共享”后才会共享"};
  }
  // Reached only with a running node whose reading is unknown or cannot be attributed. The load
  // may be the node's own, so it is not stopped for it.
  return {true, ""};
}

std::string Manager::DownloadRefusal() {
  std::string engine = engineFor(GPUs());
  // Without a GPU the consent offers the processor, which takes the CPU build.
  if (engine.empty() && builtinCPUBuild()) engine = "cpu";
  return shareDownloadRefusal(Registry.get(), dir_, engine);
}

// A missing or non-string field becomes empty, and an answer that is not an object gives an empty
// JoinInfo rather than an error. Callers therefore check JoinToken before they write it.
base::Result<JoinInfo> Manager::join(const base::Context& ctx) {
  if (!platform_) return base::Error("no platform gateway");
  auto [limited, cancel] = base::WithTimeout(ctx, kJoinLimit);
  nlohmann::json answer;
  auto ok = platform_->Do(limited, "POST", "/v1/contribute", store_.Key(), nullptr, &answer);
  cancel();
  if (!ok) return ok.error();
  JoinInfo j;
  if (answer.is_object()) {
    auto text = [&](const char* k) {
      auto it = answer.find(k);
      return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    j = {.Account = text("account"), .JoinToken = text("join_token"), .Controller = text("controller"),
         .CAURL = text("ca_url")};
  }
  return j;
}

base::Result<prepared> Manager::prepare(const base::Context& ctx, const std::string& engine) {
  if (!base::fs::Exists(nodeBin_)) return base::Error("garnock was not found next to the client");
  set("preparing", "连接平台");
  // One 30-second limit covers both the join request and the CA download.
  auto [limited, cancel] = base::WithTimeout(ctx, kJoinLimit);
  auto info = join(limited);
  if (!info) {
    cancel();
    if (auto api = AsAPIError(info.error()); api && api->Status == 401) return base::Error(std::string(kKeyRetired));
    return base::Error(fmt::format("向平台领取入网令牌失败：{}", info.error().message()), info.error());
  }
  // platform_ is set here, since join returns an error without it.
  auto pem = platform_->CA(limited, info->CAURL);
  cancel();
  if (!pem) return pem.error();
  const std::string ca = base::fs::Join(dir_, "ca.pem");
  if (auto ok = base::fs::WriteAtomic(ca, *pem, 0644); !ok) return ok.error();
  if (!info->JoinToken.empty()) {
    if (auto ok = base::fs::WriteAtomic(base::fs::Join(dir_, "join.token"), info->JoinToken, 0600); !ok) {
      return ok.error();
    }
  }
  if (Registry) {
    // A failed refresh is only logged, and preparation goes on with what the registry already
    // holds.
    if (auto ok = Registry->Refresh(ctx); !ok) base::log::Warn("runtime registry not refreshed", {{"err", ok.error()}});
  }
  const statusFunc progress = [this](const std::string& text) { set("preparing", text); };
  auto built = ensureEngine(ctx, fetcher, Registry.get(), dir_, engine, progress);
  if (!built) return base::Error(fmt::format("准备 GPU 引擎失败：{}", built.error().message()), built.error());
  auto ref = ensureRefModel(ctx, fetcher, dir_, progress);
  if (!ref) return base::Error(fmt::format("准备测速模型失败：{}", ref.error().message()), ref.error());
  prepared p{.engine = engine, .engineDir = *built, .refModel = *ref, .ca = ca, .controller = info->Controller};
  // This engine is optional: without an entry for it sdDir stays empty and preparation still
  // succeeds.
  if (Lookup(Registry.get(), "sdcpp", kOS, engine).Found) p.sdDir = base::fs::Join(base::fs::Join(dir_, "sdcpp"), engine);
  return p;
}

base::Result<void> Manager::startFirst(const base::Context& ctx, const Config& cfg) {
  // Nodes left by an earlier core are ended before the plan is made, so old and new ones do not
  // run side by side.
  killStale();
  killStaleAgents();
  planned_ = plan();
  runOwnOnly_ = ownOnly(cfg);
  if (runOwnOnly_) planned_.resize(1);
  const agentSpec& first = planned_.front();
  // A one-time token is removed 30 s after a start; a node that never enrolled by then
  // needs a fresh one, or it would restart without any.
  const std::string token = first.tokenFile(dir_);
  const std::string key = first.keyFile(dir_);
  // Cutting the last three characters, "key", turns "node.key" into "node.identity.json", so a key
  // file name has to end in "key".
  const std::string identity = key.substr(0, key.size() - 3) + "identity.json";
  if (!base::fs::Exists(token) && !base::fs::Exists(identity)) {
    auto info = join(ctx);
    if (!info) return base::Error(fmt::format("join token: {}", info.error().message()), info.error());
    if (!info->JoinToken.empty()) {
      if (auto ok = base::fs::WriteAtomic(token, info->JoinToken, 0600); !ok) return ok.error();
    }
  }
  std::vector<std::string> args = nodeArgsFor(*prep, freePort(), first, cfg);
  args.insert(args.begin(), nodeBin_);
  auto p = Start(ctx, args, first.logFile(dir_));
  if (!p) return p.error();
  child = *p;
  refreshOwned();
  (void)base::fs::WriteAtomic(first.pidFile(dir_), std::to_string(child->pid()), 0600);
  watchToken(child, token);
  return base::Ok();
}

// Sleeps on a context that ends with the process or with the manager. After the full 30 seconds
// the token file is removed; if the sleep is cut short, the file stays for the next start.
void Manager::watchToken(std::shared_ptr<process> p, std::string tokenFile) {
  auto [watch, cancel] = base::WithCancel(life_);
  auto onEnd = std::make_shared<base::DoneCallback>(p->exit().OnDone(cancel));
  spawn([this, watch, cancel, onEnd, tokenFile] {
    if (!clock->Sleep(watch, kTokenKept)) (void)base::fs::Remove(tokenFile);
    onEnd->reset();
    cancel();
  });
}

// May block for up to 20 seconds, two waits of kStopWait. The process-ID file goes last, so a core
// that crashes during the wait still leaves the next one a way to find the node.
void Manager::endNode(const std::shared_ptr<process>& p, const std::string& pidFile) {
  // The node stops its engines on SIGTERM; its whole group goes when it takes too long.
  (void)p->proc().Kill(SIGTERM);
  if (!p->waitEnd(kStopWait)) {
    killTree(p->pid());
    (void)p->waitEnd(kStopWait);
  }
  (void)base::fs::Remove(pidFile);
}

// Agents are stopped even when there is no first node, as they can outlast one that ended by
// itself. A default agentSpec has index 0 and so names "node.pid".
void Manager::stopChild() {
  stopAgents();
  if (!child) return;
  std::shared_ptr<process> p = std::exchange(child, nullptr);
  endNode(p, agentSpec{}.pidFile(dir_));
  refreshOwned();
}

void Manager::killStale() {
  const std::string file = agentSpec{}.pidFile(dir_);
  auto text = base::fs::ReadFile(file);
  if (!text) return;
  auto pid = base::ParseInt(trimSpace(*text));
  // Zero and negative numbers are refused because kill-style calls take them to mean process
  // groups. isNodeAgent guards against a number that now belongs to another program.
  if (pid && *pid > 0 && isNodeAgent(pid_t(*pid))) killTree(pid_t(*pid));
  (void)base::fs::Remove(file);
}

// Detection runs without mu_, so Status does not wait for it. Two callers may then detect at the
// same time, and the later result is kept.
std::vector<GPU> Manager::GPUs() {
  {
    std::lock_guard lock(mu_);
    if (!gpuAt_.IsZero() && clock->Now() - gpuAt_ < kGPUsEvery) return gpus_;
  }
  std::vector<GPU> found;
  for (const GPU& g : Detect()) found.push_back(g.describe());
  std::lock_guard lock(mu_);
  gpus_ = found;
  gpuAt_ = clock->Now();
  return found;
}

}  // namespace client

// The pool of engine processes of LocalRunner: reuse, replacement, eviction, keep-alive
// and the idle reaper.
#include <algorithm>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "client/engines/local_runner.h"

namespace client {
namespace {

constexpr base::Duration kDefaultIdle = base::kSecond * 300;
constexpr int kDefaultMaxLoaded = 2;
// How long an evicted process may finish its requests before it is stopped under them.
constexpr base::Duration kIdleWaitLimit = base::kSecond * 300;
constexpr base::Duration kIdlePoll = base::kMillisecond * 200;

// Callers take the processes off procs_ first and call this without mu_, so a slow stop holds up
// no other request.
void stopAll(const std::vector<std::shared_ptr<localProc>>& procs) {
  for (const auto& p : procs) stopProc(*p);
}

}  // namespace

// The threads end before Stop empties the list: a tuner still at work could otherwise append a
// freshly launched process to procs_ after Stop had swapped it out, and nothing would stop that
// one.
LocalRunner::~LocalRunner() {
  life_.second();
  if (reaper_.joinable()) reaper_.join();
  // Moved out under tuneMu_ but joined without it, because the tuner takes tuneMu_ for its last
  // step and joining under the lock would deadlock.
  std::thread tuner;
  {
    std::lock_guard lock(tuneMu_);
    tuner = std::move(tuner_);
  }
  if (tuner.joinable()) tuner.join();  // it has seen life_ end
  hashes_.reset();  // its task has seen life_ end; this waits for it
  Stop();
  endSpeedWriter();
}

// A negative time set by a request is passed on as it is; reap() and Loaded() read it as no
// expiry. Idle at zero or below means the default, not an immediate stop.
base::Duration LocalRunner::keepTime(const localProc& p) const {
  if (p.keepSet) return p.keepAlive;
  return Idle > base::Duration() ? Idle : kDefaultIdle;
}

void LocalRunner::keep(localProc& p, const std::optional<base::Duration>& keepAlive) {
  if (!keepAlive) return;
  p.keepAlive = *keepAlive;
  p.keepSet = true;
}

// start_ is held from the search to the end of the launch, so a second request for the same model
// waits here and then finds the first one's process instead of starting another. The caller owes
// one release() for each process it gets.
base::Result<std::shared_ptr<localProc>> LocalRunner::ensure(const base::Context& ctx, const localReq& req, bool embed,
                                                             const LocalModel& model) {
  std::lock_guard starting(start_);
  std::vector<std::shared_ptr<localProc>> stop;
  {
    std::lock_guard lock(mu_);
    for (const auto& p : procs_) {
      if (p->model != model.Name || p->embed != embed || exited(*p)) continue;
      // The second test accepts a process that is already at its model's maximum: with ctx and
      // maxCtx both 8192, a request for 32768 reuses it, since a restart could give no more.
      if (p->ctx >= req.NumCtx || p->ctx >= p->maxCtx) {
        p->active++;
        p->used = Clock->Now();
        keep(*p, req.KeepAlive);
        return p;  // processes of a smaller context seen before it stay
      }
      stop.push_back(p);
    }
    std::erase_if(procs_, [&](const std::shared_ptr<localProc>& p) {
      return exited(*p) || std::find(stop.begin(), stop.end(), p) != stop.end();
    });
    // Room is made for the process about to start: with a limit of 2 and two listed, one is
    // evicted. The limit is at least 1, so evictLocked() finds a non-empty list.
    const size_t limit = MaxLoaded > 0 ? size_t(MaxLoaded) : size_t(kDefaultMaxLoaded);
    while (procs_.size() >= limit) stop.push_back(evictLocked());
  }
  for (const auto& p : stop) {
    // These are off the list already, so no new request can join them and the wait can only
    // shorten. If ctx ends first they are stopped all the same.
    waitIdle(ctx, *p, kIdleWaitLimit);
    stopProc(*p);
  }
  startReaper();
  auto started = launch(ctx, embed, req.NumCtx, model);
  if (!started) return started.error();
  std::shared_ptr<localProc> p = *started;
  std::lock_guard lock(mu_);
  // Counted for the caller before it is listed, so the reaper cannot take it for idle.
  p->active = 1;
  p->used = Clock->Now();
  keep(*p, req.KeepAlive);
  procs_.push_back(p);
  return p;
}

// Needs mu_ held and procs_ not empty. The idle process used longest ago goes first; only when all
// are busy does the oldest busy one go.
std::shared_ptr<localProc> LocalRunner::evictLocked() {
  auto oldest = [](auto first, auto last) {
    return std::min_element(first, last, [](const auto& a, const auto& b) { return a->used < b->used; });
  };
  auto idle = procs_.end();
  for (auto it = procs_.begin(); it != procs_.end(); ++it) {
    if ((*it)->active == 0 && (idle == procs_.end() || (*it)->used < (*idle)->used)) idle = it;
  }
  auto chosen = idle != procs_.end() ? idle : oldest(procs_.begin(), procs_.end());
  std::shared_ptr<localProc> p = *chosen;
  procs_.erase(chosen);
  return p;
}

// Returns nothing about why it ended: idle, exited, time up or ctx done. A caller to whom this
// matters checks again. The deadline runs on the steady clock, so a replaced Clock cannot stretch
// it.
void LocalRunner::waitIdle(const base::Context& ctx, const localProc& p, base::Duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit.chrono();
  while (std::chrono::steady_clock::now() < deadline && !exited(p)) {
    {
      std::lock_guard lock(mu_);
      if (p.active <= 0) return;
    }
    if (ctx.Wait(kIdlePoll)) return;
  }
}

void LocalRunner::release(const std::shared_ptr<localProc>& p) {
  bool removed = false;
  {
    std::lock_guard lock(mu_);
    if (p->active > 0) p->active--;
    p->used = Clock->Now();
    if (p->active == 0 && p->keepSet && p->keepAlive == base::Duration()) {
      // ensure(), unload() or Stop() may have removed it already; whoever takes it off the list is
      // the one that stops it.
      auto it = std::find(procs_.begin(), procs_.end(), p);
      if (it != procs_.end()) {
        procs_.erase(it);
        removed = true;
      }
    }
  }
  if (!removed) return;
  try {
    // The thread holds its own reference to the process and uses nothing of the runner, so it may
    // outlive both the caller and the runner.
    std::thread([p] { stopProc(*p); }).detach();
  } catch (const std::system_error&) {
    stopProc(*p);
  }
}

void LocalRunner::unload(const std::string& model) {
  std::vector<std::shared_ptr<localProc>> stop;
  {
    std::lock_guard lock(mu_);
    for (const auto& p : procs_) {
      if (p->model == model) stop.push_back(p);
    }
    std::erase_if(procs_, [&](const auto& p) { return p->model == model; });
  }
  stopAll(stop);
}

// The swap leaves an empty list, so a repeated call, such as the destructor's after an explicit
// one, stops nothing twice.
void LocalRunner::Stop() {
  std::vector<std::shared_ptr<localProc>> stop;
  {
    std::lock_guard lock(mu_);
    stop.swap(procs_);
  }
  stopAll(stop);
}

std::vector<LoadedProc> LocalRunner::Loaded() {
  std::vector<LoadedProc> out;
  std::lock_guard lock(mu_);
  for (const auto& p : procs_) {
    if (exited(*p)) continue;
    const base::Duration k = keepTime(*p);
    out.push_back(LoadedProc{.Model = p->model, .Embed = p->embed, .Ctx = p->ctx,
                             .Expires = k >= base::Duration() ? p->used + k : base::Time()});
  }
  return out;
}

// A failed thread start is caught inside the call, which therefore counts as done and is not tried
// again.
void LocalRunner::startReaper() {
  std::call_once(reaperOnce_, [this] {
    try {
      reaper_ = std::thread([this] { reap(); });
    } catch (const std::system_error& e) {
      base::log::Error("local engine reaper", {{"err", e.what()}});
    }
  });
}

void LocalRunner::reap() {
  base::Duration tick = base::kSecond * 5;
  // A tenth of Idle, within bounds: 100 ms gives 10 ms, while 300 s would give 30 s and is cut to
  // 5 s.
  if (Idle > base::Duration()) tick = std::clamp(Idle / 10, base::kMillisecond * 10, base::kSecond * 5);
  const base::Context& life = life_.first;
  while (!life.Wait(tick)) {
    std::vector<std::shared_ptr<localProc>> stop;
    {
      std::lock_guard lock(mu_);
      const base::Time now = Clock->Now();
      std::erase_if(procs_, [&](const std::shared_ptr<localProc>& p) {
        const base::Duration k = keepTime(*p);
        // Exited processes go whatever their count; a busy one stays however old its last use.
        const bool gone = exited(*p) || (p->active == 0 && k >= base::Duration() && now - p->used > k);
        if (gone) stop.push_back(p);
        return gone;
      });
    }
    stopAll(stop);
  }
}

}  // namespace client

/*
 * Keeps a host in touch with the dispatcher and runs the tasks it hands out, each on a detached
 * thread. Run says hello, starts the attestation loop when there is a quote source, and polls
 * until its context ends. The threads share `running`, `refusal`, `reports` and `tasks` under
 * `mu`: `running` holds the ids to report and to skip, while `tasks` counts threads that may still
 * use the host. Run and the destructor wait for that count to reach zero.
 */
#include "agent/hive/host.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_write.h"
#include "base/strconv.h"

namespace agent {

int HiveHost::Running() const {
  std::lock_guard lock(mu);
  return int(running.size());
}

std::string HiveHost::holdReason() const { return Hold ? Hold() : std::string(); }

bool HiveHost::isIdle() const {
  std::lock_guard lock(mu);
  const int64_t n = int64_t(running.size());
  // Integer division rounds down: with 4 slots 2 tasks are still idle and 3 are not, and with 3
  // slots the limit is 1.
  if (Facts.Slots > 1) return n <= Facts.Slots / 2;
  return n < 2;
}

void HiveHost::taskEnded() {
  std::lock_guard lock(mu);
  // Notifies with `mu` held, so a waiting destructor cannot go on and destroy `tasksDone` during
  // the call.
  if (--tasks == 0) tasksDone.notify_all();
}

void HiveHost::waitTasks() {
  std::unique_lock lock(mu);
  tasksDone.wait(lock, [this] { return tasks == 0; });
}

base::Result<void> HiveHost::Run(const base::Context& ctx) {
  if (!Key || (!Store && !StoreFor) || !NewCell || WorkDir.empty() || Name.empty()) {
    return base::Error("hive host: Key, Store or StoreFor, NewCell, WorkDir and Name are required");
  }
  {
    std::lock_guard lock(mu);
    running.clear();
  }
  // Its destructor waits on every return below, the failed hello included.
  struct waiter {
    HiveHost* h;
    ~waiter() { h->waitTasks(); }
  } waitOnExit{this};

  const nlohmann::ordered_json hello = helloBody{publicText(), Facts}.ToJSON();
  helloReply hr;
  if (auto ok = call(ctx, "POST", "/hive/v1/host/hello", &hello, decodeInto(hr)); !ok) return ok.error();
  if (!hr.Refusal.empty()) log().Warn("the dispatcher will give this host no work", {{"why", hr.Refusal}});
  {
    std::lock_guard lock(mu);
    refusal = hr.Refusal;
  }

  std::thread attest;
  if (Quote) {
    // No return may be added between here and the join: destroying a std::thread that is still
    // joinable ends the process.
    attest = std::thread([this, ctx] {
      for (;;) {
        if (auto ok = Attest(ctx, Quote); !ok && !ctx.Done()) {
          log().Warn("could not attest this host", {{"err", ok.error()}});
        }
        if (clock().Sleep(ctx, kHiveAttestEvery)) return;
      }
    });
  }

  const base::Duration every = PollEvery.nanoseconds() > 0 ? PollEvery : base::kSecond * 5;
  // A ticker: passes are due at fixed instants, however long a pass took.
  base::Time due = clock().Now();
  bool held = false;
  for (;;) {
    const std::string why = holdReason();
    if (why.empty()) {
      if (held) log().Info("this host takes work again");
      if (auto ok = pollOnce(ctx); !ok) {
        if (!ctx.Done()) log().Warn("asking for work failed", {{"err", ok.error()}});
      } else if (Polled) {
        Polled();
      }
    } else if (!held) {
      log().Warn("this host takes no work", {{"why", why}});
    }
    held = !why.empty();
    // With 5 s passes due at 0, 5 and 10, a pass that takes 2 s is followed by a 3 s sleep. One
    // that starts at 0 and takes 12 s moves `due` to 12, so the next pass starts at once and the
    // one after is due at 17.
    due = due + every;
    const base::Time now = clock().Now();
    if (due.Before(now)) due = now;  // a ticker drops the ticks it missed
    if (ctx.Done() || clock().Sleep(ctx, due - now)) break;
  }
  if (attest.joinable()) attest.join();
  return {};
}

base::Result<void> HiveHost::Attest(const base::Context& ctx, const QuoteFunc& quote) {
  if (!quote) return base::Error("hive host: no way to get a hardware quote");
  // Each attestation says hello again because the nonce comes in that reply; the quote and the
  // posted body must both carry this same nonce.
  const nlohmann::ordered_json hello = helloBody{publicText(), Facts}.ToJSON();
  helloReply hr;
  if (auto ok = call(ctx, "POST", "/hive/v1/host/hello", &hello, decodeInto(hr)); !ok) return ok.error();
  if (hr.Nonce.empty()) return base::Error("hive host: the dispatcher gave no nonce");
  auto q = quote(publicText(), hr.Nonce);
  if (!q) return q.error();
  const nlohmann::ordered_json body = attestBody{hr.Nonce, GuestEvidence{q->first, q->second, publicText()}}.ToJSON();
  return call(ctx, "POST", "/hive/v1/host/attest", &body, nullptr);
}

base::Result<void> HiveHost::pollOnce(const base::Context& ctx) {
  pollBody body;
  {
    std::lock_guard lock(mu);
    body.Public = publicText();
    body.Facts = Facts;
    for (const auto& [id, cancel] : running) body.Running.push_back(id);
    body.Protocol = kHiveProtocol;
    // Release runs under `mu`, so it must not call Running or isIdle, which lock the same mutex.
    if (Release && reports) body.Release = Release();
  }
  const nlohmann::ordered_json req = body.ToJSON();
  pollReply reply;
  if (auto ok = call(ctx, "POST", "/hive/v1/host/poll", &req, decodeInto(reply)); !ok) {
    // If the report was what made the poll fail, sending it again would keep the host from getting
    // work. The next successful reply decides afresh.
    if (body.Release) {
      std::lock_guard lock(mu);
      reports = false;
    }
    return ok.error();
  }
  bool changed;
  {
    std::lock_guard lock(mu);
    changed = reply.Refusal != refusal;
    refusal = reply.Refusal;
    reports = reply.ReleaseReport;
  }
  if (changed) {
    if (!reply.Refusal.empty()) {
      log().Warn("the dispatcher gives this host no work", {{"why", reply.Refusal}});
    } else {
      log().Info("the dispatcher now gives this host work");
    }
  }
  for (const HostTask& task : reply.Tasks) {
    base::Context taskCtx;
    base::CancelFunc cancel;
    {
      std::lock_guard lock(mu);
      // Also catches an id listed twice in one reply, as the first one is entered below before the
      // second is looked at.
      if (running.count(task.ID)) continue;
      std::tie(taskCtx, cancel) = base::WithCancel(ctx);
      running[task.ID] = cancel;
      // Counted before the thread exists; counted inside it, waitTasks could see zero and return
      // too early.
      ++tasks;
    }
    // Captures copies, since `task` refers into `reply`, which is gone once pollOnce returns.
    std::thread([this, taskCtx, cancel, task] {
      if (auto ok = runTask(taskCtx, task); !ok && !taskCtx.Done()) {
        log().Warn("hive task stopped with an error", {{"task", task.ID}, {"err", ok.error()}});
      }
      {
        std::lock_guard lock(mu);
        running.erase(task.ID);
      }
      cancel();
      // Must stay the thread's last use of the host, which may be destroyed as soon as the count
      // is zero.
      taskEnded();
    }).detach();
  }
  return {};
}

}  // namespace agent

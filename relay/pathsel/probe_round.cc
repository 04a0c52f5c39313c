// Probe rounds: every try of every candidate at once, each cut at the try deadline.
#include <algorithm>
#include <system_error>
#include <thread>
#include <tuple>

#include "relay/pathsel/selector.h"

namespace pathsel {

void Selector::Round(const base::Context& ctx, const Probe& probe) {
  std::vector<std::string> addrs;
  int tries;
  base::Duration timeout;
  {
    std::lock_guard lock(mu_);
    addrs = addrs_;
    tries = std::max(Tries, 0);
    timeout = Timeout;
  }
  if (addrs.empty()) return;

  // The tries all start now, so they share one deadline. On the system clock it is also a
  // real context deadline, which network probes read for their socket time-outs; on any
  // clock this task waits it out on the clock and then ends the tries.
  base::Context tryCtx;
  base::CancelFunc endTries;
  if (&clock_ == &base::SystemClock()) {
    std::tie(tryCtx, endTries) = base::WithTimeout(ctx, timeout);
  } else {
    std::tie(tryCtx, endTries) = base::WithCancel(ctx);
  }
  auto [allDone, markAllDone] = base::WithCancel(base::Background());

  std::mutex roundMu;  // this round's own results, never the selector's lock
  std::vector<round> rounds(addrs.size());
  size_t pending = addrs.size() * size_t(tries);
  if (pending == 0) markAllDone();

  std::vector<std::thread> workers;
  workers.reserve(pending);
  for (size_t i = 0; i < addrs.size(); i++) {
    for (int t = 0; t < tries; t++) {
      auto finish = [&, i](bool answered, base::Duration rtt) {
        std::lock_guard lock(roundMu);
        rounds[i].tries++;
        if (answered) rounds[i].rtts.push_back(rtt);
        if (--pending == 0) markAllDone();
      };
      try {
        workers.emplace_back([&, i, finish] {
          bool answered = false;
          base::Duration rtt;
          try {
            base::Result<base::Duration> r = probe(tryCtx, addrs[i]);
            // A try that came back after its deadline is lost even if the probe says otherwise.
            answered = r.has_value() && !tryCtx.Done();
            if (answered) rtt = *r;
          } catch (...) {
            // An owner's probe that throws has lost its try; the exception stops here.
          }
          finish(answered, rtt);
        });
      } catch (const std::system_error&) {
        finish(false, base::Duration());  // no thread for this try: it counts as lost
      }
    }
  }
  if (!clock_.Sleep(allDone, timeout)) endTries();
  for (std::thread& w : workers) w.join();
  endTries();
  markAllDone();
  if (ctx.Done()) return;
  record(addrs, std::move(rounds));
}

void Selector::Run(const base::Context& ctx, const Probe& probe, base::Duration period) {
  while (!ctx.Done()) {
    Round(ctx, probe);
    if (clock_.Sleep(ctx, period)) return;
  }
}

}  // namespace pathsel

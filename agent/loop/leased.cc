#include "agent/loop/leased.h"

#include <thread>

#include "agent/store/journal.h"
#include "agent/store/store.h"
#include "base/context_cause.h"
#include "base/log.h"

namespace agent {

namespace {

// Keeps the lease alive until the run context ends, and ends the run when it cannot. Only
// this writes the lease while the run goes on.
void renew(const base::Context& run, const base::CancelCauseFunc& cancel, Lease& lease) {
  const base::Clock& clock = lease.clock();
  const base::Duration every = lease.ttl() / 3;
  base::Time lastWrite = clock.Now();
  base::Time next = lastWrite + every;
  for (;;) {
    if (clock.Sleep(run, next - clock.Now())) return;
    next = next + every;
    auto ok = lease.Renew(run);
    if (ok) {
      lastWrite = clock.Now();
      continue;
    }
    if (run.Done()) return;  // the run ended while the write was on its way
    if (ok.error().is(ErrHeadMoved)) {
      cancel(ErrTakenOver);
      return;
    }
    if (clock.Now() - lastWrite > lease.ttl()) {
      cancel(base::Error(fmt::format("{}: {}", ErrLeaseLost.message(), ok.error().message()), ErrLeaseLost));
      return;
    }
    base::log::Warn("lease renewal failed; retrying", {{"err", ok.error()}});
  }
}

}  // namespace

LeasedRun RunLeased(const base::Context& ctx, Lease& lease, Runner& runner) {
  // A lease without a time to live could never be renewed in time.
  if (lease.ttl() <= base::Duration{}) return {{}, base::Error("the lease's time to live must be positive")};
  if (auto ok = lease.Acquire(ctx); !ok) return {{}, ok.error()};
  auto [run, cancel] = base::WithCancelCause(ctx);
  std::thread renewal([&, run = run, cancel = cancel] { renew(run, cancel, lease); });
  auto res = runner.Run(run);
  cancel(std::nullopt);
  renewal.join();

  if (!res) {
    // Run gives no Result beside its error; what it recorded is in the journal.
    std::optional<base::Error> cause = base::Cause(run);
    if (res.error().is(base::ErrCanceled) && cause && !cause->is(base::ErrCanceled)) return {{}, *cause};
    return {{}, res.error()};
  }
  auto released = base::WithTimeout(base::WithoutCancel(ctx), base::kSecond * 10);
  if (auto ok = lease.Release(released.first); !ok) {
    base::log::Warn("releasing the lease failed; it will expire by itself", {{"err", ok.error()}});
  }
  released.second();
  return {std::move(*res), std::nullopt};
}

}  // namespace agent

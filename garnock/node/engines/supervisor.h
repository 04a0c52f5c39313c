// The engine supervisor: starts one assignment's engine, counts failed health checks,
// restarts a failed engine after a growing pause and gives up on a crash loop.
//
// Its owner drives it with one Step per health check:
//
//   supervisor sup(startFn);                   // settings: 3 checks, 3 restarts in 300 s
//   for (;;) {
//     bool ok = sup.proc() != nullptr && healthy(ctx, base);
//     if (sup.Step(ok) == 2) return crashLoop(sup.LastOutput);
//     wait(2s);
//   }
//   sup.Stop();
//
// A loading engine is never killed for not answering: only one that has answered once
// and then fails Unhealthy checks in a row is. The supervisor is used from one task only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "garnock/node/engines/engine_proc.h"

namespace garnock {

class supervisor {
 public:
  using StartFunc = std::function<base::Result<std::unique_ptr<engineProc>>()>;

  explicit supervisor(StartFunc start, const base::Clock& clock = base::SystemClock(),
                      base::log::Logger& log = base::log::Default());

  // 0 running (or just started), 1 down and waiting for its next start, 2 given up.
  int Step(bool healthy);
  int tryStart(base::Time now);
  // Kills the running engine, if any, and forgets it.
  void Stop();

  engineProc* proc() const { return proc_.get(); }
  const std::vector<base::Time>& restarts() const { return restarts_; }
  bool gaveUp() const { return gaveUp_; }

  int Unhealthy = 3;
  int MaxRestarts = 3;
  base::Duration Window = base::kSecond * 300;
  base::Duration BackoffMax = base::kSecond * 30;
  std::string LastOutput;

 private:
  StartFunc start_;
  const base::Clock& clock_;
  base::log::Logger& log_;
  std::unique_ptr<engineProc> proc_;
  base::Time startedAt_;
  int failChecks_ = 0;
  bool upOnce_ = false;
  std::vector<base::Time> restarts_;
  base::Time nextTry_;
  bool gaveUp_ = false;
};

// 1 s × 2^(n−1), n counted from 1.
base::Duration backoffFor(size_t n);

}  // namespace garnock

// The node's stop signals: an interrupt (SIGINT) ends the node's context and lets the
// engine's requests drain for up to 60 seconds; a terminate (SIGTERM) is the quick stop,
// which also ends the context but cuts every later drain to 2 seconds, so a service
// manager that sends it and waits a few seconds is not kept waiting.
//
//   stopSignals stop(parent);
//   run(stop.context());
//   base::Duration drain = stop.quick() ? 2 s : 60 s;
//
// The handlers are removed when the value goes away.
#pragma once

#include <atomic>
#include <memory>

#include "base/context.h"
#include "base/signal_watch.h"

namespace garnock {

class stopSignals {
 public:
  explicit stopSignals(const base::Context& parent);
  ~stopSignals();
  stopSignals(const stopSignals&) = delete;
  stopSignals& operator=(const stopSignals&) = delete;

  const base::Context& context() const { return ctx_; }
  bool quick() const { return quick_.load(); }
  const std::atomic<bool>& quickFlag() const { return quick_; }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::atomic<bool> quick_{false};
  std::unique_ptr<base::SignalWatch> watch_;
};

}  // namespace garnock

// The stop signal of a serving client: a context that ends on SIGINT or SIGTERM, the
// parent of every background task. Stop() hands both signals back to their default
// action and ends the context.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/signal_watch.h"

namespace client {

class StopSignal {
 public:
  StopSignal();
  ~StopSignal();  // Stop()
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  const base::Context& Context() const { return ctx_; }
  // Ends the context as the signals would.
  void Fire() { cancel_(); }
  void Stop();

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<base::SignalWatch> watch_;
  bool stopped_ = false;
};

}  // namespace client

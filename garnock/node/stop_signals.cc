/*
 * Cancels a child of the parent context on either signal.
 */
#include "garnock/node/stop_signals.h"

#include <signal.h>

namespace garnock {

stopSignals::stopSignals(const base::Context& parent) {
  std::tie(ctx_, cancel_) = base::WithCancel(parent);
  watch_ = std::make_unique<base::SignalWatch>(std::vector<int>{SIGINT, SIGTERM}, [this](int sig) {
    // Set before the cancel, so whoever the cancel wakes already reads quick() as true.
    if (sig == SIGTERM) quick_.store(true);
    cancel_();
  });
}

stopSignals::~stopSignals() {
  watch_.reset();
  cancel_();
}

}  // namespace garnock

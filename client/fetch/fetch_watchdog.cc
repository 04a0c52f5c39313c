/*
 * Runs one thread that samples a byte counter once per window and cancels the attempt the first
 * time a window gains too little.
 */
#include "client/fetch/fetch_watchdog.h"

#include <utility>

namespace client {

speedWatchdog::speedWatchdog(const base::Clock& clock, base::Context attempt, base::CancelFunc cancel,
                             int64_t minRate, base::Duration window) {
  // Started last, once the counter and the flag exist.
  thread_ = std::thread([this, &clock, attempt = std::move(attempt), cancel = std::move(cancel), minRate, window] {
    // A floor of 32768 bytes per second over 20 seconds needs 655360 new bytes in each window.
    const auto need = int64_t(double(minRate) * window.seconds());
    int64_t prev = 0;
    while (!clock.Sleep(attempt, window)) {
      const int64_t now = counter.load();
      if (now - prev < need) {
        tripped.store(true);
        cancel();
        return;
      }
      prev = now;
    }
  });
}

speedWatchdog::~speedWatchdog() { thread_.join(); }

}  // namespace client

/*
 * Runs the speed check on its own thread: each pass sleeps one window, compares the bytes counted
 * since the previous pass with the floor, and cancels the attempt at the first window that falls
 * short.
 */
#include "download/watchdog.h"

#include <utility>

namespace download {

base::Error TooSlow(int64_t minRate, base::Duration window) {
  return base::Wrapf(ErrTooSlow, "{}: under {} KB/s for {}", ErrTooSlow.message(), minRate / 1024, window.String());
}

Watchdog::Watchdog(const base::Clock& clock, base::Context attempt, base::CancelFunc cancel, int64_t minRate,
                   base::Duration window) {
  // Started last, once the counter and the flag exist.
  thread_ = std::thread([this, &clock, attempt = std::move(attempt), cancel = std::move(cancel), minRate, window] {
    const double need = window.seconds() * double(minRate);
    int64_t last = 0;
    while (!clock.Sleep(attempt, window)) {
      const int64_t now = counter.load();
      if (double(now - last) < need) {
        // Set before the cancel, so whoever wakes on the cancelled attempt already finds the
        // reason.
        tripped.store(true);
        cancel();
        return;
      }
      last = now;
    }
  });
}

Watchdog::~Watchdog() { thread_.join(); }

}  // namespace download

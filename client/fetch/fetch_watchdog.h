// The speed watchdog of one download attempt: a background task that gives up on the
// attempt when the bytes of the last window fall below the floor. The first window starts
// with the attempt, so connecting and waiting for the first byte count against it.
//
//   auto [attempt, cancel] = base::WithCancel(ctx);
//   speedWatchdog dog(clock, attempt, cancel, 32768, base::kSecond * 20);
//   ... dog.counter += n for every piece read under `attempt` ...
//   cancel();                 // the attempt is over: the watchdog stops
//   bool slow = dog.tripped;  // read after the attempt
//
// The owner ends the attempt's context before the watchdog is destroyed, which waits
// for its task.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "base/context.h"
#include "base/time.h"

namespace client {

class speedWatchdog {
 public:
  speedWatchdog(const base::Clock& clock, base::Context attempt, base::CancelFunc cancel, int64_t minRate,
                base::Duration window);
  ~speedWatchdog();
  speedWatchdog(const speedWatchdog&) = delete;
  speedWatchdog& operator=(const speedWatchdog&) = delete;

  // Bytes received in the attempt so far.
  std::atomic<int64_t> counter{0};
  // Set, with the attempt cancelled, when a window fell below the floor.
  std::atomic<bool> tripped{false};

 private:
  std::thread thread_;
};

}  // namespace client

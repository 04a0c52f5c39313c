// The speed watchdog of one download attempt: a background task that gives up on the
// attempt when the bytes of the last window fall below the floor. The first window starts
// with the attempt, so connecting and waiting for the first byte count against it.
//
//   auto [attempt, cancel] = base::WithCancel(ctx);
//   download::Watchdog dog(clock, attempt, cancel, 32768, base::kSecond * 20);
//   ... dog.counter += n for every piece read under `attempt` ...
//   cancel();                 // the attempt is over: the watchdog stops
//   bool slow = dog.tripped;  // read after the attempt
//
// `base::Context` carries no cause, so the flag says why the attempt was cancelled: a
// tripped watchdog turns the attempt's error into `TooSlow`.
//
// The owner ends the attempt's context before the watchdog is destroyed, which waits
// for its task.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace download {

// Every too-slow error wraps it; a slow source is recognised by finding it in the chain.
inline const base::Error& ErrTooSlow = base::Sentinel("too slow");

// "too slow: under N KB/s for 20s", wrapping ErrTooSlow.
base::Error TooSlow(int64_t minRate, base::Duration window);

class Watchdog {
 public:
  Watchdog(const base::Clock& clock, base::Context attempt, base::CancelFunc cancel, int64_t minRate,
           base::Duration window);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Bytes received in the attempt so far.
  std::atomic<int64_t> counter{0};
  // Set, with the attempt cancelled, when a window fell below the floor.
  std::atomic<bool> tripped{false};

 private:
  std::thread thread_;
};

}  // namespace download

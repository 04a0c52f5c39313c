// Instants and spans of time.
//
// `Time` is a UTC instant with nanoseconds; its zero value is 0001-01-01T00:00:00Z, the
// instant that records write for "never". `Duration` is a signed count of nanoseconds
// with the compact text people read ("10m0s", "1h30m0s", "300ms") and its parser.
// Code that waits or expires takes a `Clock`, so tests move a `FakeClock` instead of
// sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class Duration {
 public:
  constexpr Duration() = default;
  static constexpr Duration Nanoseconds(int64_t n) { return Duration(n); }
  static constexpr Duration Microseconds(int64_t n) { return Duration(n * 1000); }
  static constexpr Duration Milliseconds(int64_t n) { return Duration(n * 1000'000); }
  static constexpr Duration Seconds(int64_t n) { return Duration(n * 1000'000'000); }
  static constexpr Duration Minutes(int64_t n) { return Seconds(n * 60); }
  static constexpr Duration Hours(int64_t n) { return Seconds(n * 3600); }
  template <typename Rep, typename Period>
  static constexpr Duration From(std::chrono::duration<Rep, Period> d) {
    return Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }

  constexpr int64_t nanoseconds() const { return ns_; }
  constexpr int64_t milliseconds() const { return ns_ / 1000'000; }
  constexpr double seconds() const { return double(ns_) / 1e9; }
  constexpr std::chrono::nanoseconds chrono() const { return std::chrono::nanoseconds(ns_); }

  // Rounded to the nearest multiple of m, halves away from zero.
  Duration Round(Duration m) const;
  Duration Truncate(Duration m) const { return m.ns_ <= 0 ? *this : Duration(ns_ - ns_ % m.ns_); }
  Duration Abs() const { return ns_ < 0 ? Duration(-ns_) : *this; }

  // The compact form: "0s", "1.5s", "10m0s", "2h45m0s", "300ms", "1.5µs", "-2m5s".
  std::string String() const;

  constexpr auto operator<=>(const Duration&) const = default;
  constexpr Duration operator+(Duration o) const { return Duration(ns_ + o.ns_); }
  constexpr Duration operator-(Duration o) const { return Duration(ns_ - o.ns_); }
  constexpr Duration operator-() const { return Duration(-ns_); }
  constexpr Duration operator*(int64_t k) const { return Duration(ns_ * k); }
  constexpr Duration operator/(int64_t k) const { return Duration(ns_ / k); }
  Duration& operator+=(Duration o) { ns_ += o.ns_; return *this; }
  Duration& operator-=(Duration o) { ns_ -= o.ns_; return *this; }

 private:
  constexpr explicit Duration(int64_t ns) : ns_(ns) {}
  int64_t ns_ = 0;
};

inline constexpr Duration kNanosecond = Duration::Nanoseconds(1);
inline constexpr Duration kMicrosecond = Duration::Microseconds(1);
inline constexpr Duration kMillisecond = Duration::Milliseconds(1);
inline constexpr Duration kSecond = Duration::Seconds(1);
inline constexpr Duration kMinute = Duration::Minutes(1);
inline constexpr Duration kHour = Duration::Hours(1);

// Reads "1h30m", "300ms", "1.5h", "-2m5s", "0"; units ns, us (µs, μs), ms, s, m, h.
Result<Duration> ParseDuration(std::string_view text);

class Time {
 public:
  // The zero instant, 0001-01-01T00:00:00Z.
  constexpr Time() = default;
  static Time Unix(int64_t seconds, int64_t nanos = 0);
  static Time UnixMilli(int64_t ms) { return Unix(0, 0) + Duration::Milliseconds(ms); }
  static Time FromSystem(std::chrono::system_clock::time_point t);

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t UnixSeconds() const { return sec_; }
  int64_t UnixMilli() const { return sec_ * 1000 + nsec_ / 1000'000; }
  // Saturates outside the range of 64-bit nanoseconds (years 1678 to 2262).
  int64_t UnixNano() const;
  int32_t Nanosecond() const { return nsec_; }

  Time operator+(Duration d) const;
  Time operator-(Duration d) const { return *this + (-d); }
  // Saturates at the limits of Duration.
  Duration operator-(Time o) const;
  bool Before(Time o) const { return *this < o; }
  bool After(Time o) const { return *this > o; }
  Time Truncate(Duration d) const;
  auto operator<=>(const Time&) const = default;

  // RFC 3339 in UTC with the fraction's trailing zeros trimmed:
  // "2026-12-15T03:24:00Z", "2026-12-15T03:24:00.5Z".
  std::string RFC3339() const;
  // The local date and time as the logs print it: "2026/12/15 04:24:00".
  std::string LocalLogText() const;

  struct Civil {
    int64_t year;
    int month, day, hour, minute, second;
  };
  Civil UTC() const;

 private:
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01 in Unix seconds
  Time(int64_t sec, int32_t nsec) : sec_(sec), nsec_(nsec) {}
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
};

// Reads RFC 3339 with or without a fraction and with "Z" or a numeric offset.
Result<Time> ParseRFC3339(std::string_view text);

class Context;  // base/context.h

// The source of the current time, and the waits measured on it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  // Waits until `d` has passed on this clock or `ctx` ends; true when `ctx` ended. The
  // system clock waits in real time; a FakeClock until a test moves it far enough.
  virtual bool Sleep(const Context& ctx, Duration d) const;
};

// The operating system's clock.
const Clock& SystemClock();

// A clock that tests set and move; safe to read from many threads. Sleep returns once the
// clock has been moved past its end, so a loop that waits on the clock runs one pass per
// move; `AwaitSleepers` tells a test when the loop has come back to wait again.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time::Unix(1'700'000'000)) : ns_((start - Time::Unix(0)).nanoseconds()) {}
  Time Now() const override { return Time::Unix(0) + Duration::Nanoseconds(ns_.load()); }
  void Set(Time t);
  void Advance(Duration d);
  bool Sleep(const Context& ctx, Duration d) const override;
  // Blocks until at least `n` sleeps are waiting for an instant after the current one.
  void AwaitSleepers(int n) const;

 private:
  void wake();
  std::atomic<int64_t> ns_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::multimap<int64_t, int> sleeping_;  // each waiting sleep's end, Unix nanoseconds
};

}  // namespace base

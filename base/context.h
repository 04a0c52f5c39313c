// Cancellation and deadlines for work that runs long.
//
// A Context is a cheap handle; copies share one state. A derived context ends when its
// parent ends, when its own cancel function runs, or at its deadline. Long-running work
// checks `Done()`, waits on `Wait()`, or registers a callback with `OnDone()` (for example
// to wake a poll loop).
//
//   auto [ctx, cancel] = base::WithTimeout(parent, base::kSecond * 300);
//   ... while (!ctx.Done()) ...
//   cancel();
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace base {

inline const Error ErrCanceled("context canceled");
inline const Error ErrDeadlineExceeded("context deadline exceeded");

class Context;
using CancelFunc = std::function<void()>;

// A callback registration; dropping it unregisters the callback.
class DoneCallback {
 public:
  DoneCallback() = default;
  explicit DoneCallback(std::function<void()> unregister) : unregister_(std::move(unregister)) {}
  DoneCallback(DoneCallback&& o) noexcept : unregister_(std::exchange(o.unregister_, nullptr)) {}
  DoneCallback& operator=(DoneCallback&& o) noexcept {
    if (this != &o) {
      reset();
      unregister_ = std::exchange(o.unregister_, nullptr);
    }
    return *this;
  }
  ~DoneCallback() { reset(); }
  void reset() {
    if (unregister_) std::exchange(unregister_, nullptr)();
  }

 private:
  std::function<void()> unregister_;
};

class Context {
 public:
  // The context that never ends.
  Context();

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done, otherwise nothing.
  std::optional<Error> Err() const;
  std::optional<Time> Deadline() const;
  // Blocks until the context ends or `d` has passed; true when it ended.
  bool Wait(Duration d) const;
  void Wait() const;
  // Runs `fn` once when the context ends (at once when it already has), on the thread that
  // ends it. `fn` must not block.
  [[nodiscard]] DoneCallback OnDone(std::function<void()> fn) const;

  struct State;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Time);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

inline Context Background() { return Context(); }
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

}  // namespace base

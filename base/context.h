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
//
// A context also carries values for the calls beneath it, each under a key whose address
// is its identity; a derived context sees its parent's values. WithoutCancel keeps the
// values and drops the rest, for work that must outlive the caller (a report sent after a
// task was stopped):
//
//   inline const base::ContextKey<bool> kQuiet;
//   auto quiet = base::WithValue(ctx, kQuiet, true);
//   if (const bool* q = quiet.Value(kQuiet); q && *q) ...
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace base {

inline const Error& ErrCanceled = Sentinel("context canceled");
inline const Error& ErrDeadlineExceeded = Sentinel("context deadline exceeded");

class Context;

// The key of one kind of context value; its address tells it from every other key.
template <typename T>
struct ContextKey {};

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

  // The value stored under `key` by this context or one it derives from; null when none.
  template <typename T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(lookup(&key).get());
  }

  struct State;
  struct Values;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Time);
  friend Context WithoutCancel(const Context&);
  template <typename T>
  friend Context WithValue(const Context&, const ContextKey<T>&, T);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<const void> lookup(const void* key) const;
  Context with(const void* key, std::shared_ptr<const void> value) const;
  std::shared_ptr<State> s_;
};

inline Context Background() { return Context(); }
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// A context that ends when `parent` ends and carries `value` under `key` besides the
// parent's values.
template <typename T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return parent.with(&key, std::make_shared<const T>(std::move(value)));
}

// A context with the values of `parent` that never ends and has no deadline.
Context WithoutCancel(const Context& parent);

}  // namespace base

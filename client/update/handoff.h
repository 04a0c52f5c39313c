// One value handed from one task to another, which waits for it or for the end of a
// context, whichever comes first. Shared by both sides (a late giver may still hold it
// after the taker gave up), so it lives in a shared_ptr.
//
//   auto h = std::make_shared<handoff<UpdateView>>();
//   ... another task: h->put(view); ...
//   std::optional<UpdateView> v = h->take(ctx);  // empty when ctx ended first
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace client {

template <typename T>
class handoff {
 public:
  // The first value stays; later ones are dropped.
  void put(T v) {
    std::lock_guard lock(mu_);
    if (!value_) value_ = std::move(v);
    cv_.notify_all();
  }
  // A value that came before the context ended wins over the end.
  std::optional<T> take(const base::Context& ctx) {
    base::DoneCallback onEnd = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_ || ended_; });
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool ended_ = false;
};

}  // namespace client

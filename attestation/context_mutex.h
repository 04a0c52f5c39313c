// A mutex whose waiters give up when their context ends, for caches that hold their lock
// across a fetch: a request that runs out of time stops waiting for someone else's fetch.
//
//   ContextMutex mu;
//   auto held = mu.Lock(ctx);
//   if (!held) return held.error();   // the context's error
//   ... held->... the lock is released when `held` goes
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace attestation {

class ContextMutex {
 public:
  class Held {
   public:
    explicit Held(ContextMutex* m) : m_(m) {}
    Held(Held&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (m_) m_->unlock();
    }

   private:
    ContextMutex* m_;
  };

  // Takes the lock, or fails with the context's error when the context ends first.
  base::Result<Held> Lock(const base::Context& ctx);

 private:
  void unlock();
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

}  // namespace attestation

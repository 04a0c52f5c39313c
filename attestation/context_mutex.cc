#include "attestation/context_mutex.h"

namespace attestation {

base::Result<ContextMutex::Held> ContextMutex::Lock(const base::Context& ctx) {
  // Registered before taking mu_: a context that has already ended runs the callback here.
  base::DoneCallback wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !held_ || ctx.Done(); });
  if (held_) return *ctx.Err();
  held_ = true;
  return Held(this);
}

void ContextMutex::unlock() {
  std::lock_guard lock(mu_);
  held_ = false;
  cv_.notify_all();
}

}  // namespace attestation

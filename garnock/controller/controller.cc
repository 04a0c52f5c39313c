/*
 * Implements the wake-up signal and the controller's creation and teardown.
 */
#include "garnock/controller/controller.h"

#include <unistd.h>

#include <chrono>

#include "base/crypto/hash.h"

namespace garnock {

uint64_t wakeSignal::generation() const {
  std::lock_guard lock(mu_);
  return gen_;
}

void wakeSignal::Notify() {
  std::map<uint64_t, std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    ++gen_;
    // Swapping the callbacks out runs each once, and calling them after the lock is released lets
    // them use this signal again.
    run.swap(onWake_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : run) fn();
}

bool wakeSignal::WaitFor(uint64_t seen, base::Duration timeout) const {
  std::unique_lock lock(mu_);
  // A wake that came after `seen` was read returns true at once, so it is not missed.
  return cv_.wait_for(lock, timeout.chrono(), [&] { return gen_ != seen; });
}

Controller::~Controller() {
  {
    std::lock_guard lock(rewriteMu);
    rewriteStop = true;
  }
  rewriteWake.notify_all();
  // The rewriter works on the change record, so it must end before cfile is closed.
  if (rewriter.joinable()) rewriter.join();
  if (cfile >= 0) ::close(cfile);
  base::crypto::Wipe(kek);
  if (jfile >= 0) ::close(jfile);
  if (dfile >= 0) ::close(dfile);
}

std::unique_ptr<Controller> NewController(std::vector<CatalogModel> catalog) {
  auto c = std::make_unique<Controller>();
  c->Catalog = std::move(catalog);
  c->Now = [] { return base::SystemClock().Now(); };
  return c;
}

}  // namespace garnock

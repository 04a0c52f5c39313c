#include "garnock/node/engines/swap_handler.h"

namespace garnock {

void swapHandler::set(base::http::Handler h) {
  std::lock_guard lock(mu_);
  h_ = h ? std::make_shared<const base::http::Handler>(std::move(h)) : nullptr;
}

void swapHandler::ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r) {
  std::shared_ptr<const base::http::Handler> h;
  {
    // Taking the handler and counting the request under one lock means a drain that has
    // removed the handler waits for every request that still got it.
    std::lock_guard lock(mu_);
    h = h_;
    if (h) ++inflight_;
  }
  if (!h) return base::http::WriteError(w, "no model assigned", 503);
  struct done {
    swapHandler* s;
    ~done() {
      std::lock_guard lock(s->mu_);
      if (--s->inflight_ == 0) s->idle_.notify_all();
    }
  } d{this};
  (*h)(w, r);
}

void swapHandler::drain(base::Duration limit) {
  std::unique_lock lock(mu_);
  h_ = nullptr;
  idle_.wait_for(lock, limit.chrono(), [this] { return inflight_ == 0; });
}

}  // namespace garnock

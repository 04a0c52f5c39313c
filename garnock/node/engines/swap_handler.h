// The node's replaceable request handler. The direct path's server keeps one swapHandler
// for the node's life; the assignment loop installs the request chain of each accepted
// assignment and drains it when the assignment goes:
//
//   swapHandler swap;
//   base::http::Server direct([&swap](auto& w, auto& r) { swap.ServeHTTP(w, r); });
//   swap.set(chain);                      // assignment accepted
//   swap.drain(base::kSecond * 60);       // released: new requests get 503
//
// Without a handler every request is answered 503 "no model assigned".
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/http/handler.h"
#include "base/time.h"

namespace garnock {

class swapHandler {
 public:
  // Installs `h`; an empty handler removes it.
  void set(base::http::Handler h);
  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& r);
  // Removes the handler and waits until the requests that obtained it have ended, or
  // `limit` has passed; those requests go on either way.
  void drain(base::Duration limit);

 private:
  std::mutex mu_;
  std::shared_ptr<const base::http::Handler> h_;  // guarded by mu_
  int inflight_ = 0;                              // guarded by mu_
  std::condition_variable idle_;
};

}  // namespace garnock

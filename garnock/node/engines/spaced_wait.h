// Long picture and video renders answer 200 at once and then write a space every so often
// until the result is ready, so that proxies and clients in front of the node keep the
// answer open. The work runs on a thread of its own and never waits on the answer's writes.
//
//   auto clip = spacedWait(w, spaceEvery, [&] { return render(ctx, ...); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/http/handler.h"
#include "base/time.h"

namespace garnock {

template <class Work>
auto spacedWait(base::http::ResponseWriter& w, base::Duration every, Work work) -> decltype(work()) {
  using Result = decltype(work());
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Result> result;
  std::thread worker([&] {
    auto res = work();
    std::lock_guard lock(mu);
    result = std::move(res);
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    while (!cv.wait_for(lock, std::chrono::nanoseconds(every.nanoseconds()), [&] { return result.has_value(); })) {
      lock.unlock();
      (void)w.Write(" ");
      (void)w.Flush();
      lock.lock();
    }
  }
  worker.join();
  return std::move(*result);
}

}  // namespace garnock

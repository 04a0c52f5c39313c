// Long picture and video renders answer 200 at once and then write a space every so often
// until the result is ready, so that proxies and clients in front of the node keep the
// answer open. The work runs on a thread of its own and never waits on the answer's writes;
// the spaces keep the given clock's time, so a test decides when one is due.
//
//   auto clip = spacedWait(w, clock, spaceEvery, [&] { return render(ctx, ...); });
#pragma once

#include <optional>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/http/handler.h"
#include "base/time.h"

namespace garnock {

template <class Work>
auto spacedWait(base::http::ResponseWriter& w, const base::Clock& clock, base::Duration every, Work work)
    -> decltype(work()) {
  using Result = decltype(work());
  std::optional<Result> result;
  auto [finished, finish] = base::WithCancel(base::Background());
  std::thread worker([&result, &work, finish = finish] {
    result = work();
    finish();
  });
  // The work's end cuts the current interval short; each interval that runs out writes a space.
  while (!clock.Sleep(finished, every)) {
    (void)w.Write(" ");
    (void)w.Flush();
  }
  worker.join();
  return std::move(*result);
}

}  // namespace garnock

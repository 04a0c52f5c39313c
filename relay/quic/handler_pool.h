// Threads for request handlers, kept warm between requests. A handler may block for as long
// as its answer takes, so a request never waits for another's thread: when no thread is
// free a new one starts, and threads idle for a while beyond the few kept go away.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace relay::quic {

class handlerPool {
 public:
  handlerPool();
  // Lets running tasks finish; idle threads leave at once.
  ~handlerPool();
  handlerPool(const handlerPool&) = delete;
  handlerPool& operator=(const handlerPool&) = delete;

  void run(std::function<void()> task);

 private:
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    int threads = 0, waiting = 0;
    bool stopped = false;
  };
  static void work(const std::shared_ptr<state>& s);
  std::shared_ptr<state> s_;
};

}  // namespace relay::quic

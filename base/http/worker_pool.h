// The threads that run handlers (private to base/http).
//
// Threads are started on demand up to a maximum and leave after a spell of idleness, so
// an idle server holds few threads and a burst of blocking handlers gets its own. A
// suspended answer holds no thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace base::http::internal {

class WorkerPool {
 public:
  WorkerPool(size_t maxThreads, size_t stackBytes);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task; false once the pool is stopping.
  bool Post(std::function<void()> task);
  // Drops queued tasks, lets running ones end, and waits for every thread to leave.
  void Stop();

  size_t threads() const;

 private:
  static void* threadMain(void* self);
  void loop();
  bool startThreadLocked();

  const size_t max_;
  const size_t stack_;
  mutable std::mutex mu_;
  std::condition_variable work_, gone_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace base::http::internal

/*
 * Runs posted tasks on detached threads that share one queue, with mu_ guarding the queue, the
 * counters and the stop flag. Post starts a thread when the idle ones cannot cover the queue, and
 * a thread leaves after idling too long or on Stop. Detached threads cannot be joined, so Stop
 * waits for threads_ to reach 0.
 */
#include "base/http/worker_pool.h"

#include <pthread.h>

#include <chrono>

namespace base::http::internal {
namespace {
constexpr auto kIdleExit = std::chrono::seconds(30);
}

WorkerPool::WorkerPool(size_t maxThreads, size_t stackBytes) : max_(maxThreads < 1 ? 1 : maxThreads), stack_(stackBytes) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::startThreadLocked() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_ > 0) pthread_attr_setstacksize(&attr, stack_);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int rc = pthread_create(&t, &attr, &WorkerPool::threadMain, this);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  threads_++;
  return true;
}

bool WorkerPool::Post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  queue_.push_back(std::move(task));
  // With one idle thread and two queued tasks, 1 >= 2 is false, so another thread starts if max_
  // allows.
  if (idle_ >= queue_.size() || threads_ >= max_ || !startThreadLocked()) {
    work_.notify_one();
    if (threads_ == 0) return startThreadLocked();  // nothing can run it otherwise
  }
  return true;
}

void* WorkerPool::threadMain(void* self) {
  static_cast<WorkerPool*>(self)->loop();
  return nullptr;
}

void WorkerPool::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      idle_++;
      bool woke = work_.wait_for(lock, kIdleExit, [&] { return !queue_.empty() || stopping_; });
      idle_--;
      if (!woke) break;
    }
    if (queue_.empty() || stopping_) break;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // destroyed outside the lock
    lock.lock();
  }
  threads_--;
  // Notified with mu_ still held, so Stop cannot return, and the pool go away, while gone_ is in
  // use here.
  gone_.notify_all();
}

void WorkerPool::Stop() {
  // Declared before the lock so that dropped tasks are destroyed after mu_ is released.
  std::deque<std::function<void()>> dropped;
  std::unique_lock lock(mu_);
  stopping_ = true;
  dropped.swap(queue_);
  work_.notify_all();
  gone_.wait(lock, [&] { return threads_ == 0; });
  lock.unlock();
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

}  // namespace base::http::internal

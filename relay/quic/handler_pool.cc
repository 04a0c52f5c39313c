#include "relay/quic/handler_pool.h"

#include <chrono>
#include <thread>

namespace relay::quic {

namespace {

constexpr int kKeep = 4;
constexpr auto kIdle = std::chrono::seconds(10);

}  // namespace

handlerPool::handlerPool() : s_(std::make_shared<state>()) {}

handlerPool::~handlerPool() {
  std::lock_guard lock(s_->mu);
  s_->stopped = true;
  s_->cv.notify_all();
}

void handlerPool::run(std::function<void()> task) {
  bool start = false;
  {
    std::lock_guard lock(s_->mu);
    s_->tasks.push_back(std::move(task));
    // Every queued task needs a waiting thread of its own, else one more thread.
    start = size_t(s_->waiting) < s_->tasks.size();
    if (start) s_->threads++;
  }
  // Notified outside the lock, so the thread woken does not at once wait for it.
  if (start) std::thread([s = s_] { work(s); }).detach();
  else s_->cv.notify_one();
}

void handlerPool::work(const std::shared_ptr<state>& s) {
  std::unique_lock lock(s->mu);
  for (;;) {
    while (!s->tasks.empty()) {
      auto task = std::move(s->tasks.front());
      s->tasks.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what the task held goes before the thread waits again
      lock.lock();
    }
    if (s->stopped) break;
    s->waiting++;
    bool woken = s->cv.wait_for(lock, kIdle, [&] { return !s->tasks.empty() || s->stopped; });
    s->waiting--;
    if (!woken && s->threads > kKeep) break;
  }
  s->threads--;
}

}  // namespace relay::quic

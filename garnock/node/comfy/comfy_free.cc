// The idle unload: a finished request arms a one-shot timer of `freeAfter` on the clock; a
// request that starts disarms it. When it fires with nothing in progress here and nothing
// in ComfyUI's queue (other clients' work counts too), ComfyUI unloads its models.
#include <nlohmann/json.hpp>

#include "garnock/node/comfy/comfy_adapter.h"
#include "garnock/node/probe/engine_probes.h"

namespace garnock {

void comfyAdapter::scheduleFree() {
  if (keepModels_) return;
  std::lock_guard lock(mu_);
  if (stopping_) return;
  if (cancelTimer_) cancelTimer_();
  cancelTimer_ = nullptr;
  armed_ = true;
  generation_++;
  due_ = clock_.Now() + freeAfter;
  if (!timer_.joinable()) timer_ = std::thread([this] { timerLoop(); });
  cv_.notify_all();
}

void comfyAdapter::cancelFree() {
  std::lock_guard lock(mu_);
  if (cancelTimer_) cancelTimer_();
  cancelTimer_ = nullptr;
  armed_ = false;
}

void comfyAdapter::timerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || armed_; });
    if (stopping_) return;
    const uint64_t gen = generation_;
    const base::Time due = due_;
    auto [ctx, cancel] = base::WithCancel(life_);
    cancelTimer_ = cancel;
    lock.unlock();
    const bool stopped = clock_.Sleep(ctx, due - clock_.Now());
    lock.lock();
    // A sleep can end at its due time just as a request cancels or replaces its arm; that
    // arm's time is no longer the one to keep.
    const bool current = !stopped && armed_ && generation_ == gen;
    lock.unlock();
    if (current && active_.load() == 0) freeIfIdle();
    lock.lock();
    if (current) timerRuns_++;
    cv_.notify_all();
    if (generation_ == gen) {
      armed_ = false;
      cancelTimer_ = nullptr;
    }
  }
}

void comfyAdapter::awaitTimerRuns(int n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return timerRuns_ >= n; });
}

void comfyAdapter::freeIfIdle() {
  auto [ctx, cancel] = base::WithTimeout(life_, base::kSecond * 10);
  nlohmann::ordered_json queue;
  bool idle = bool(getJSON(ctx, client_, base_ + "/queue", queue)) && queue.is_object();
  for (const char* key : {"queue_running", "queue_pending"}) {
    if (!idle) break;
    auto it = queue.find(key);
    idle = it == queue.end() || !it->is_array() || it->empty();
  }
  if (idle) {
    (void)client_.Post(ctx, base_ + "/free", "application/json", R"({"unload_models":true,"free_memory":true})");
  }
  cancel();
}

}  // namespace garnock

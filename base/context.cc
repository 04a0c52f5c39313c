#include "base/context.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace base {

using Steady = std::chrono::steady_clock;

// One value and the values it was added to; never changed once made, so reading needs no
// lock.
struct Context::Values {
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  std::shared_ptr<const Values> next;
};

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Steady::time_point> deadline;
  std::optional<Time> wallDeadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextID = 1;
  // While `end` runs the callbacks it took, an unregister from another thread waits for
  // them: the owner of a callback may free what it touches as soon as unregistering returns.
  bool running = false;
  std::thread::id runner;
  std::condition_variable ran;
  DoneCallback parentLink;  // unregisters this state from its parent
  std::shared_ptr<const Values> values;  // set when the state is made, then only read
  // Kept alive by its children, so that a context made on the fly in the middle of a chain
  // (a value added for one call) still passes its parent's end on.
  std::shared_ptr<State> parent;

  void end(const Error& why) {
    std::map<uint64_t, std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      run.swap(callbacks);
      running = true;
      runner = std::this_thread::get_id();
    }
    // Callbacks first, so that a waiter woken by the end finds them done.
    for (auto& [id, fn] : run) fn();
    {
      std::lock_guard lock(mu);
      running = false;
    }
    ran.notify_all();
    cv.notify_all();
    DoneCallback drop = std::move(parentLink);
  }

  static DoneCallback add(const std::shared_ptr<State>& s, std::function<void()> fn) {
    uint64_t id;
    {
      std::lock_guard lock(s->mu);
      if (!s->err) {
        id = s->nextID++;
        s->callbacks.emplace(id, std::move(fn));
        return DoneCallback([weak = std::weak_ptr<State>(s), id] {
          if (auto s = weak.lock()) {
            std::function<void()> removed;  // destroyed outside the lock
            std::unique_lock lock(s->mu);
            auto it = s->callbacks.find(id);
            if (it != s->callbacks.end()) {
              removed = std::move(it->second);
              s->callbacks.erase(it);
            } else if (s->running && s->runner != std::this_thread::get_id()) {
              s->ran.wait(lock, [&] { return !s->running; });
            }
          }
        });
      }
    }
    fn();
    return DoneCallback();
  }
};

namespace {

// One thread serves every deadline of the process; it starts on first use.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: detached thread uses it
    return *timer;
  }

  void Add(Steady::time_point at, std::weak_ptr<Context::State> s) {
    std::lock_guard lock(mu_);
    // The loop sleeps until the earliest deadline; a later one needs no wake-up, and most
    // deadlines are later than those before them, since they share a few lengths.
    const bool earliest = q_.empty() || at < q_.top().at;
    q_.push({at, std::move(s)});
    if (earliest) cv_.notify_one();
  }

 private:
  struct Entry {
    Steady::time_point at;
    std::weak_ptr<Context::State> s;
    bool operator>(const Entry& o) const { return at > o.at; }
  };

  DeadlineTimer() { std::thread([this] { loop(); }).detach(); }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto at = q_.top().at;
      if (Steady::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      auto s = q_.top().s.lock();
      q_.pop();
      lock.unlock();
      if (s) s->end(ErrDeadlineExceeded);
      s.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> q_;
};

std::shared_ptr<Context::State> derive(const std::shared_ptr<Context::State>& parent) {
  auto child = std::make_shared<Context::State>();
  if (!parent) return child;
  child->values = parent->values;
  child->parent = parent;
  {
    std::lock_guard lock(parent->mu);
    child->deadline = parent->deadline;
    child->wallDeadline = parent->wallDeadline;
  }
  auto link = Context::State::add(parent, [weak = std::weak_ptr<Context::State>(child),
                                           p = std::weak_ptr<Context::State>(parent)] {
    auto c = weak.lock();
    auto ps = p.lock();
    if (c && ps) c->end(ps->err.value_or(ErrCanceled));
  });
  std::lock_guard lock(child->mu);
  if (!child->err) child->parentLink = std::move(link);
  return child;
}

CancelFunc cancelOf(const std::shared_ptr<Context::State>& s) {
  return [weak = std::weak_ptr<Context::State>(s)] {
    if (auto s = weak.lock()) s->end(ErrCanceled);
  };
}

}  // namespace

Context::Context() = default;

bool Context::Done() const {
  if (!s_) return false;
  std::lock_guard lock(s_->mu);
  return s_->err.has_value();
}

std::optional<Error> Context::Err() const {
  if (!s_) return std::nullopt;
  std::lock_guard lock(s_->mu);
  return s_->err;
}

std::optional<Time> Context::Deadline() const {
  if (!s_) return std::nullopt;
  std::lock_guard lock(s_->mu);
  return s_->wallDeadline;
}

bool Context::Wait(Duration d) const {
  if (!s_) {
    std::this_thread::sleep_for(d.chrono());
    return false;
  }
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, d.chrono(), [&] { return s_->err.has_value(); });
}

void Context::Wait() const {
  if (!s_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->err.has_value(); });
}

DoneCallback Context::OnDone(std::function<void()> fn) const {
  if (!s_) return DoneCallback();
  return State::add(s_, std::move(fn));
}

std::shared_ptr<const void> Context::lookup(const void* key) const {
  for (const Values* v = s_ ? s_->values.get() : nullptr; v; v = v->next.get()) {
    if (v->key == key) return v->value;
  }
  return nullptr;
}

Context Context::with(const void* key, std::shared_ptr<const void> value) const {
  auto s = derive(s_);
  s->values = std::make_shared<const Values>(Values{key, std::move(value), s->values});
  return Context(s);
}

Context WithoutCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  if (parent.s_) s->values = parent.s_->values;
  return Context(s);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = derive(parent.s_);
  return {Context(s), cancelOf(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline) {
  auto s = derive(parent.s_);
  auto remaining = (deadline - SystemClock().Now()).chrono();
  auto at = Steady::now() + remaining;
  {
    std::lock_guard lock(s->mu);
    if (!s->deadline || at < *s->deadline) {
      s->deadline = at;
      s->wallDeadline = deadline;
    }
  }
  if (remaining.count() <= 0) {
    s->end(ErrDeadlineExceeded);
  } else {
    DeadlineTimer::Get().Add(at, s);
  }
  return {Context(s), cancelOf(s)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, SystemClock().Now() + timeout);
}

}  // namespace base

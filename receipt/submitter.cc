#include "receipt/submitter.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http/handler.h"
#include "base/http/url.h"
#include "receipt/attestation_codec.h"
#include "receipt/spool/spool.h"

namespace receipt {
namespace {

constexpr int kMaxTries = 40;
constexpr int kParallelSends = 8;
constexpr base::Duration kSendDeadline = base::kSecond * 5;
constexpr int64_t kDrainLimit = 64 << 10;
// The least time from the start of one commit to the start of the next: the receipts that
// arrive in between share the next one's synced write.
constexpr auto kLinger = std::chrono::milliseconds(1);
// At most this many delivered receipts wait to leave the queue together.
constexpr size_t kRemoveBatch = 32;
// How long a delivery pass runs alone before helpers join it.
constexpr auto kHelpAfter = std::chrono::milliseconds(2);

// The receipt threads do bookkeeping that no caller waits for. SCHED_BATCH says so: they
// keep their share of the CPU but do not preempt the threads that answer, whose round trips
// with the engine are cheapest when the scheduler keeps them together on one CPU.
void runInBackground() {
  sched_param p{};
  (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &p);
}

base::Duration backoff(int tries) {
  int64_t s = int64_t(1) << std::min(tries, 5);
  return base::kSecond * std::min<int64_t>(s, 30);
}

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Submitter::Submitter() = default;

Submitter::~Submitter() {
  // Receipts handed in before the end are still spooled.
  {
    std::lock_guard lock(pendMu_);
    stopCommit_ = true;
  }
  pendCv_.notify_all();
  if (committer_.joinable()) committer_.join();
  {
    std::lock_guard lock(wakeMu_);
    stop_ = true;
  }
  wakeCv_.notify_all();
  if (task_.joinable()) task_.join();
  {
    std::lock_guard lock(helpMu_);
    helpStop_ = true;
  }
  helpCv_.notify_all();
  for (auto& t : helpers_) t.join();
}

void Submitter::Start() { std::call_once(once_, [this] { init(); }); }

void Submitter::init() {
  if (TTL <= base::Duration()) TTL = base::kMinute * 30;
  if (Max <= 0) Max = 20000;
  if (!Client) {
    base::http::ClientOptions o;
    o.timeout = base::kSecond * 10;
    Client = std::make_shared<base::http::Client>(o);
  }
  if (!SpoolPath.empty()) {
    auto opened = spool::Spool<Attestation>::Open(SpoolPath);
    if (!opened) {
      logger->Error("attestation spool unusable; queue kept in memory only",
                    {{"path", SpoolPath}, {"err", opened.error()}});
    } else {
      std::lock_guard lock(mu_);
      sp_ = std::move(opened->spool);
      const base::Time now = clock->Now();
      for (auto& a : opened->values) {
        auto e = encode(std::move(a));
        q_.push_back(Entry{++nextID_, std::move(e.a), std::move(e.body), now, 0, base::Time()});
      }
      if (!opened->values.empty()) {
        logger->Info("attestations from before the restart are queued", {{"count", opened->values.size()}});
      }
    }
  }
  task_ = std::thread([this] {
    runInBackground();
    run();
  });
  committer_ = std::thread([this] {
    runInBackground();
    commit();
  });
}

void Submitter::Submit(Attestation a) {
  Start();
  {
    std::lock_guard lock(mu_);
    std::vector<Encoded> one;
    one.push_back(encode(std::move(a)));
    queueLocked(std::move(one), false);
  }
  {
    std::lock_guard lock(wakeMu_);
    wake_ = true;
  }
  wakeCv_.notify_one();
}

void Submitter::SubmitLater(Maker make) {
  Start();
  {
    std::lock_guard lock(pendMu_);
    pending_.push_back(std::move(make));
    ++handed_;
    // A committer that just committed looks again by itself within kLinger; only an idle
    // one is woken, so a steady flow of answers pays no wake-up each.
    if (!committerIdle_) return;
  }
  pendCv_.notify_one();
}

void Submitter::Settle() {
  Start();
  std::unique_lock lock(pendMu_);
  const uint64_t want = handed_;
  hurry_ = true;  // no lingering for more: this caller waits
  pendCv_.notify_one();
  settledCv_.wait(lock, [&] { return committed_ >= want; });
}

void Submitter::commit() {
  std::vector<Maker> makers;
  std::chrono::steady_clock::time_point lastStart;  // before any commit: long past
  for (;;) {
    {
      std::unique_lock lock(pendMu_);
      // Receipts that arrive within a moment of each other share one synced write: at most
      // one starts per kLinger under a steady flow. Without the pause a sync, which takes
      // longer than the gap between answers, would be shared by two receipts at most.
      pendCv_.wait_until(lock, lastStart + kLinger, [this] { return stopCommit_ || hurry_; });
      hurry_ = false;
      committerIdle_ = pending_.empty();
      pendCv_.wait(lock, [this] { return !pending_.empty() || stopCommit_; });
      committerIdle_ = false;
      if (pending_.empty()) return;
      makers.swap(pending_);
    }
    lastStart = std::chrono::steady_clock::now();
    // Signing happens here, outside every lock, so Submit and the sends go on meanwhile.
    std::vector<Encoded> batch;
    batch.reserve(makers.size());
    for (auto& make : makers) {
      if (auto a = make()) batch.push_back(encode(std::move(*a)));
    }
    if (!batch.empty()) {
      spoolSynced(batch);
      {
        std::lock_guard lock(mu_);
        queueLocked(std::move(batch), true);
      }
      {
        std::lock_guard lock(wakeMu_);
        wake_ = true;
      }
      wakeCv_.notify_one();
    }
    {
      std::lock_guard lock(pendMu_);
      committed_ += makers.size();
    }
    settledCv_.notify_all();
    makers.clear();
  }
}

Submitter::Encoded Submitter::encode(Attestation a) {
  std::string body = spool::Codec<Attestation>::Encode(a);
  return Encoded{std::move(a), std::move(body)};
}

void Submitter::queueLocked(std::vector<Encoded> batch, bool spooled) {
  const base::Time now = clock->Now();
  for (auto& [a, body] : batch) {
    if (q_.size() >= static_cast<size_t>(Max)) {
      const Entry& oldest = q_.front();
      logger->Warn("attestation queue full; dropping the oldest", {{"request", oldest.a.receipt.RequestID}});
      if (sp_) (void)sp_->Delete(oldest.a.receipt.RequestID);
      q_.pop_front();
    }
    q_.push_back(Entry{++nextID_, std::move(a), std::move(body), now, 0, base::Time()});
    if (!spooled) persistLocked(q_.back());
  }
}

void Submitter::spoolSynced(const std::vector<Encoded>& batch) {
  if (!sp_) return;
  std::vector<spool::Spool<Attestation>::Encoded> items;
  items.reserve(batch.size());
  for (const auto& [a, body] : batch) items.push_back({a.receipt.RequestID, a, body});
  if (auto r = sp_->SetAllEncoded(std::move(items)); !r) {
    for (const auto& e : batch) {
      logger->Warn("attestation not spooled", {{"request", e.a.receipt.RequestID}, {"err", r.error()}});
    }
  }
}

void Submitter::persistLocked(const Entry& e) {
  if (!sp_) return;
  if (auto r = sp_->SetEncoded(e.a.receipt.RequestID, e.a, e.body); !r) {
    logger->Warn("attestation not spooled", {{"request", e.a.receipt.RequestID}, {"err", r.error()}});
  }
}

void Submitter::removeAllLocked(const std::vector<Delivered>& done) {
  std::unordered_set<uint64_t> ids;
  std::vector<std::string> keys;
  for (const auto& d : done) {
    ids.insert(d.id);
    keys.push_back(d.requestID);
  }
  if (sp_) (void)sp_->DeleteAll(keys);
  for (auto it = q_.begin(); it != q_.end() && !ids.empty();) {
    if (ids.erase(it->id) > 0) {
      it = q_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t Submitter::Len() const {
  std::lock_guard lock(mu_);
  return q_.size();
}

void Submitter::run() {
  for (;;) {
    {
      std::unique_lock lock(wakeMu_);
      wakeCv_.wait_for(lock, tick.chrono(), [this] { return wake_ || stop_; });
      if (stop_) return;
      wake_ = false;
    }
    flush();
  }
}

void Submitter::Flush() {
  Start();
  flush();
}

void Submitter::flush() {
  std::lock_guard pass(passMu_);
  struct Due {
    uint64_t id;
    std::string requestID, body;
  };
  std::vector<Due> due;
  {
    const base::Time now = clock->Now();
    std::lock_guard lock(mu_);
    for (auto it = q_.begin(); it != q_.end();) {
      if (now - it->first > TTL || it->tries >= kMaxTries) {
        logger->Warn("attestation not delivered; giving up",
                     {{"request", it->a.receipt.RequestID}, {"tries", it->tries}});
        if (sp_) (void)sp_->Delete(it->a.receipt.RequestID);
        it = q_.erase(it);
        continue;
      }
      if (!(it->next > now)) due.push_back(Due{it->id, it->a.receipt.RequestID, it->body});
      ++it;
    }
  }
  if (due.empty()) return;

  // At most 8 sends at once, in queue order: each sender takes the next due entry when
  // its last send is done. The pass starts alone on this task and calls helpers in once
  // it has lasted kHelpAfter: a ledger that answers at once clears a batch sooner than
  // helpers wake up, and each wake-up costs the node's other work its share.
  std::atomic<size_t> next{0};
  const auto started = std::chrono::steady_clock::now();
  // `lead`: this task's own sender, which returns early to call the helpers in.
  auto sender = [this, &due, &next, started](bool lead) {
    // Delivered entries leave the queue and the spool a few at a time, with one lock and
    // one journal write for all: one each, between the sends, kept the committer waiting
    // for the queue. One delivered but not yet removed when the node dies is sent again
    // after the restart, and the ledger refuses it as a repeat.
    std::vector<Delivered> done;
    auto removeDone = [&] {
      if (done.empty()) return;
      std::lock_guard lock(mu_);
      removeAllLocked(done);
      done.clear();
    };
    for (size_t i; (i = next++) < due.size();) {
      const Due& d = due[i];
      if (send(d.requestID, d.body) == Outcome::kDone) {
        done.push_back(Delivered{d.id, d.requestID});
        if (done.size() >= kRemoveBatch) removeDone();
      } else {
        std::lock_guard lock(mu_);
        for (auto& e : q_) {
          if (e.id != d.id) continue;
          ++e.tries;
          e.next = clock->Now() + backoff(e.tries);
          break;
        }
      }
      if (lead && next.load() < due.size() && std::chrono::steady_clock::now() - started >= kHelpAfter) break;
    }
    removeDone();
  };
  sender(true);
  const size_t left = due.size() - std::min(due.size(), next.load());
  const size_t extra = left == 0 ? 0 : std::min<size_t>(kParallelSends, left) - 1;
  if (extra > 0) {
    std::lock_guard lock(helpMu_);
    while (helpers_.size() < kParallelSends - 1) helpers_.emplace_back([this] {
      runInBackground();
      help();
    });
    helpWork_ = [&sender] { sender(false); };
    ++helpGen_;
    helpWanted_ = extra;
    for (size_t k = 0; k < extra; ++k) helpCv_.notify_one();
  }
  if (left > 0) sender(false);
  if (extra > 0) {
    // The work lives on this pass's stack: no helper may still be in it.
    std::unique_lock lock(helpMu_);
    helpWanted_ = 0;
    helpIdleCv_.wait(lock, [this] { return helpBusy_ == 0; });
    helpWork_ = nullptr;
  }
}

void Submitter::help() {
  uint64_t seen = 0;
  std::unique_lock lock(helpMu_);
  for (;;) {
    helpCv_.wait(lock, [&] { return helpStop_ || (helpGen_ != seen && helpWanted_ > 0); });
    if (helpStop_) return;
    seen = helpGen_;
    --helpWanted_;
    ++helpBusy_;
    auto work = helpWork_;
    lock.unlock();
    work();
    lock.lock();
    if (--helpBusy_ == 0) helpIdleCv_.notify_all();
  }
}

Submitter::Outcome Submitter::send(const std::string& id, const std::string& body) {
  const std::string url = trimSlashes(URL) + "/v1/attestations";
  if (!base::http::ParseURL(url)) return Outcome::kDone;
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.body = body;
  req.header.Set("Content-Type", "application/json");
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kSendDeadline);
  auto resp = Client->Do(ctx, std::move(req));
  if (!resp) {
    cancel();
    logger->Warn("ledger unreachable; will retry", {{"request", id}, {"err", resp.error()}});
    return Outcome::kRetry;
  }
  const int code = resp->status();
  // The answer's body means nothing to the node, but reading a short one to its end lets
  // the connection serve the next post instead of being closed.
  (void)resp->ReadAll(kDrainLimit);
  cancel();
  const std::string status = fmt::format("{} {}", code, base::http::StatusText(code));
  if (code < 300) return Outcome::kDone;
  if (code == 409) {
    logger->Warn("receipt dispute or duplicate: node and gateway disagree, or it is already recorded",
                 {{"request", id}});
    return Outcome::kDone;
  }
  if (code == 401 || code == 403 || code == 429 || code >= 500) {
    logger->Warn("ledger did not accept the attestation; will retry", {{"status", status}, {"request", id}});
    return Outcome::kRetry;
  }
  logger->Warn("ledger refused attestation", {{"status", status}, {"request", id}});
  return Outcome::kDone;
}

}  // namespace receipt

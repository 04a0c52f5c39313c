#include "receipt/submitter.h"

#include <semaphore>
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
  {
    std::lock_guard lock(wakeMu_);
    stop_ = true;
  }
  wakeCv_.notify_all();
  if (task_.joinable()) task_.join();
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
      for (auto& a : opened->values) q_.push_back(Entry{++nextID_, std::move(a), now, 0, base::Time()});
      if (!opened->values.empty()) {
        logger->Info("attestations from before the restart are queued", {{"count", opened->values.size()}});
      }
    }
  }
  task_ = std::thread([this] { run(); });
}

void Submitter::Submit(Attestation a) {
  Start();
  {
    std::lock_guard lock(mu_);
    if (q_.size() >= static_cast<size_t>(Max)) {
      const Entry& oldest = q_.front();
      logger->Warn("attestation queue full; dropping the oldest", {{"request", oldest.a.receipt.RequestID}});
      if (sp_) (void)sp_->Delete(oldest.a.receipt.RequestID);
      q_.pop_front();
    }
    q_.push_back(Entry{++nextID_, std::move(a), clock->Now(), 0, base::Time()});
    persistLocked(q_.back());
  }
  {
    std::lock_guard lock(wakeMu_);
    wake_ = true;
  }
  wakeCv_.notify_one();
}

void Submitter::persistLocked(const Entry& e) {
  if (!sp_) return;
  if (auto r = sp_->Set(e.a.receipt.RequestID, e.a); !r) {
    logger->Warn("attestation not spooled", {{"request", e.a.receipt.RequestID}, {"err", r.error()}});
  }
}

void Submitter::removeLocked(uint64_t id, const std::string& requestID) {
  if (sp_) (void)sp_->Delete(requestID);
  for (auto it = q_.begin(); it != q_.end(); ++it) {
    if (it->id == id) {
      q_.erase(it);
      return;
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
    Attestation a;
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
      if (!(it->next > now)) due.push_back(Due{it->id, it->a});
      ++it;
    }
  }
  if (due.empty()) return;

  std::counting_semaphore<kParallelSends> permits(kParallelSends);
  std::vector<std::thread> tasks;
  tasks.reserve(due.size());
  for (auto& d : due) {
    permits.acquire();
    tasks.emplace_back([this, &permits, &d] {
      const Outcome out = send(d.a);
      {
        std::lock_guard lock(mu_);
        if (out == Outcome::kDone) {
          removeLocked(d.id, d.a.receipt.RequestID);
        } else {
          for (auto& e : q_) {
            if (e.id != d.id) continue;
            ++e.tries;
            e.next = clock->Now() + backoff(e.tries);
            break;
          }
        }
      }
      permits.release();
    });
  }
  for (auto& t : tasks) t.join();
}

Submitter::Outcome Submitter::send(const Attestation& a) {
  const std::string& id = a.receipt.RequestID;
  const std::string url = trimSlashes(URL) + "/v1/attestations";
  if (!base::http::ParseURL(url)) return Outcome::kDone;
  base::http::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.body = base::json::Canonical(a.ToJSON());
  req.header.Set("Content-Type", "application/json");
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kSendDeadline);
  auto resp = Client->Do(ctx, std::move(req));
  cancel();
  if (!resp) {
    logger->Warn("ledger unreachable; will retry", {{"request", id}, {"err", resp.error()}});
    return Outcome::kRetry;
  }
  const int code = resp->status();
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

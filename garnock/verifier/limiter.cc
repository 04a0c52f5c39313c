/*
 * Refills a bucket lazily from the time since its last call, so no timer runs: after 10 seconds,
 * 10/60 of a minute times 6 adds one token. One lock covers the clock and the map.
 */
#include "garnock/verifier/limiter.h"

#include <algorithm>

namespace garnock {
namespace {

constexpr size_t kMaxAddresses = 10000;

}  // namespace

bool verifierLimiter::allow(const std::string& addr) {
  std::lock_guard lock(mu_);
  const base::Time now = now_();
  if (buckets_.size() > kMaxAddresses) buckets_.clear();
  auto it = buckets_.try_emplace(addr, vbucket{.tokens = burst_, .at = now}).first;
  vbucket& b = it->second;
  const double minutes = double((now - b.at).nanoseconds()) / double(base::kMinute.nanoseconds());
  b.tokens = std::min(burst_, b.tokens + minutes * perMin_);
  b.at = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

}  // namespace garnock

// The free-trial gate: a challenge admits one trial, an address only so many in 24 hours,
// and all gateways together only so many per UTC day. Memory only: a restart clears it.
#include <algorithm>

#include "garnock/access/signup.h"
#include "garnock/controller/controller.h"
#include "garnock/records/state_records_access.h"

namespace garnock {
namespace {

constexpr base::Duration kChallengeMemory = base::kMinute * 15;
constexpr base::Duration kSourceWindow = base::kHour * 24;

}  // namespace

std::pair<int, std::string> trialGate::admit(base::Time now, const SignupRequest& req) {
  std::lock_guard lock(mu);
  // Expired challenges go first, so mere presence decides below. One exactly 15 minutes old is
  // still refused.
  std::erase_if(used, [&](const auto& e) { return now - e.second > kChallengeMemory; });
  if (used.count(req.TrialChallenge)) return {409, "the challenge was already used"};
  if (const std::string d = dayOf(now); d != day) {
    day = d;
    today = 0;
  }
  if (req.TrialPerDay > 0 && today >= req.TrialPerDay) {
    return {429, "today's free trials are all taken; try again tomorrow"};
  }
  std::vector<base::Time> kept;
  if (auto it = perSource.find(req.TrialSource); !req.TrialSource.empty() && it != perSource.end()) {
    for (base::Time t : it->second) {
      // Half-open window: a trial exactly 24 hours old no longer counts.
      if (now - t < kSourceWindow) kept.push_back(t);
    }
  }
  if (!req.TrialSource.empty() && req.TrialPerSource > 0 && int64_t(kept.size()) >= req.TrialPerSource) {
    perSource[req.TrialSource] = std::move(kept);
    return {429, "this network address has had its free trials for today"};
  }
  // Recorded only past every limit, so a challenge refused with 429 can be sent again.
  used[req.TrialChallenge] = now;
  if (!req.TrialSource.empty()) {
    // Noted even when this request sets no limit per address; a later request that does will count
    // it.
    kept.push_back(now);
    perSource[req.TrialSource] = std::move(kept);
  }
  ++today;
  // Times are appended in order, so the last is the newest; once it has aged out the address is
  // forgotten.
  std::erase_if(perSource, [&](const auto& e) { return e.second.empty() || now - e.second.back() >= kSourceWindow; });
  return {0, ""};
}

// Gives back the address's newest trial and one of today's. The challenge stays used.
void trialGate::refund(const SignupRequest& req) {
  std::lock_guard lock(mu);
  if (auto it = perSource.find(req.TrialSource); it != perSource.end() && !it->second.empty()) it->second.pop_back();
  if (today > 0) --today;
}

}  // namespace garnock

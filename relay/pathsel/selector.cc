// The selector's state and its switching rules; the probe rounds are in probe_round.cc.
#include "relay/pathsel/selector.h"

#include <algorithm>
#include <limits>

namespace pathsel {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
}

Selector::Selector(const std::vector<std::string>& addrs, const base::Clock& clock) : clock_(clock) {
  SetAddrs(addrs);
}

std::unique_ptr<Selector> New(const std::vector<std::string>& addrs, const base::Clock& clock) {
  return std::make_unique<Selector>(addrs, clock);
}

// The empty check comes before any change, so once a list has been accepted addrs_ stays non-empty
// and front() below has an element to return.
void Selector::SetAddrs(const std::vector<std::string>& addrs) {
  if (addrs.empty()) return;
  std::lock_guard lock(mu_);
  addrs_ = addrs;
  for (auto it = hist_.begin(); it != hist_.end();) {
    // erase returns the entry after the removed one, so the loop moves on whether the entry is
    // kept or dropped.
    it = listedLocked(it->first) ? std::next(it) : hist_.erase(it);
  }
  if (!listedLocked(cur_)) {
    cur_ = addrs_.front();
    fails_ = 0;
  }
  if (!listedLocked(cand_)) {
    cand_.clear();
    streak_ = 0;
  }
}

std::string Selector::Current() const {
  std::lock_guard lock(mu_);
  return cur_;
}

std::vector<std::string> Selector::Addrs() const {
  std::lock_guard lock(mu_);
  return addrs_;
}

bool Selector::listedLocked(const std::string& addr) const {
  return std::find(addrs_.begin(), addrs_.end(), addr) != addrs_.end();
}

// Pools the tries of the kept rounds instead of averaging per round. With 8 tries and 7 answers of
// 10 ms, the loss is 0.125 and the score (1 + 1.25) × 10 ms = 22.5 ms, held in nanoseconds.
// Without tries or without answers the score stays infinite, and usableLocked turns the address
// down.
Stats Selector::statsLocked(const std::string& addr) const {
  Stats s;
  s.Addr = addr;
  s.Score = kInf;
  auto it = hist_.find(addr);
  if (it == hist_.end()) return s;
  int64_t tries = 0;
  std::vector<base::Duration> rtts;
  for (const round& r : it->second) {
    tries += r.tries;
    rtts.insert(rtts.end(), r.rtts.begin(), r.rtts.end());
  }
  if (tries == 0) return s;
  s.Loss = 1 - double(rtts.size()) / double(tries);
  if (rtts.empty()) return s;
  std::sort(rtts.begin(), rtts.end());
  // For an even count this is the upper middle value: of 10 and 30 ms it takes 30.
  s.Latency = rtts[rtts.size() / 2];
  s.Score = (1 + 10 * s.Loss) * double(s.Latency.nanoseconds());
  return s;
}

bool Selector::usableLocked(const Stats& s) const { return s.Score < kInf && s.Loss <= MaxLoss; }

std::pair<std::string, Stats> Selector::bestLocked(const std::string& exclude) const {
  std::pair<std::string, Stats> best;
  best.second.Score = kInf;
  for (const std::string& a : addrs_) {
    if (a == exclude) continue;
    Stats s = statsLocked(a);
    // Strictly less, so of two equal scores the address earlier in the list wins. With nothing
    // usable the returned name stays empty, which callers test for.
    if (usableLocked(s) && s.Score < best.second.Score) best = {a, s};
  }
  return best;
}

void Selector::appendLocked(const std::string& addr, round r) {
  auto& h = hist_[addr];
  h.push_back(std::move(r));
  // A Window below 1 still keeps the newest round.
  size_t keep = size_t(std::max(Window, 1));
  if (h.size() > keep) h.erase(h.begin(), h.end() - keep);
}

void Selector::switchLocked(const std::string& to) {
  cur_ = to;
  cand_.clear();
  streak_ = 0;
  fails_ = 0;
}

// The two lists run in parallel: rounds[i] belongs to addrs[i]. The decision is made under the
// lock and the callback runs after it is released.
void Selector::record(const std::vector<std::string>& addrs, std::vector<round> rounds) {
  std::string from, to;
  decltype(OnSwitch) onSwitch;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < addrs.size(); i++) {
      // A list change while the round ran drops the rounds of the addresses it removed.
      if (listedLocked(addrs[i])) appendLocked(addrs[i], std::move(rounds[i]));
    }
    auto [best, bestStats] = bestLocked("");
    Stats current = statsLocked(cur_);
    bool switched = false;
    if (best.empty() || best == cur_) {
      cand_.clear();
      streak_ = 0;
    } else if (!usableLocked(current)) {
      // This case comes before the gain test: an infinite current score would let a usable
      // challenger pass that test too, but only to start a streak instead of switching now.
      switched = true;
    } else if (bestStats.Score < (1 - SwitchGain) * current.Score) {
      // With a gain of 0.3 and a current score of 10 ms, the challenger got here by scoring below
      // 7 ms.
      if (best == cand_) {
        streak_++;
      } else {
        cand_ = best;
        streak_ = 1;
      }
      switched = streak_ >= SwitchRounds;
    } else {
      cand_.clear();
      streak_ = 0;
    }
    if (switched) {
      from = cur_;
      to = best;
      switchLocked(best);
    }
    // Copied under the lock so that the call below can run without it; mu_ is not recursive, and a
    // callback asking for Current() would lock it a second time.
    onSwitch = OnSwitch;
  }
  if (!to.empty() && to != from && onSwitch) onSwitch(from, to);
}

void Selector::OK(const std::string& addr) {
  std::lock_guard lock(mu_);
  if (addr == cur_) fails_ = 0;
}

void Selector::Failed(const std::string& addr) {
  std::string from, to;
  decltype(OnSwitch) onSwitch;
  {
    std::lock_guard lock(mu_);
    // With fewer than two addresses there is nowhere to go, so the failure is not even counted.
    if (addr != cur_ || addrs_.size() < 2) return;
    if (++fails_ < FailThreshold) return;
    // The failures enter the history, so the failing address also loses its rank.
    round lost;
    lost.tries = fails_;
    appendLocked(addr, std::move(lost));
    to = bestLocked(addr).first;
    // No other address is usable, so take the successor in the list, wrapping from the last to the
    // first.
    if (to.empty()) {
      auto it = std::find(addrs_.begin(), addrs_.end(), addr);
      to = (it == addrs_.end() || std::next(it) == addrs_.end()) ? addrs_.front() : *std::next(it);
    }
    from = cur_;
    switchLocked(to);
    onSwitch = OnSwitch;
  }
  if (to != from && onSwitch) onSwitch(from, to);
}

std::vector<std::string> Selector::Ranked() const {
  std::lock_guard lock(mu_);
  std::vector<Stats> answered;
  for (const std::string& a : addrs_) {
    Stats s = statsLocked(a);
    if (s.Score < kInf) answered.push_back(std::move(s));
  }
  std::stable_sort(answered.begin(), answered.end(), [&](const Stats& a, const Stats& b) {
    bool lossyA = a.Loss > MaxLoss, lossyB = b.Loss > MaxLoss;
    if (lossyA != lossyB) return !lossyA;
    return a.Score < b.Score;
  });
  std::vector<std::string> out;
  out.reserve(answered.size());
  for (Stats& s : answered) out.push_back(std::move(s.Addr));
  return out;
}

Stats Selector::StatsOf(const std::string& addr) const {
  std::lock_guard lock(mu_);
  return statsLocked(addr);
}

void Selector::Choose(const std::string& addr) {
  std::lock_guard lock(mu_);
  // Choosing the address that is already current still clears its failure count and the pending
  // challenger.
  if (listedLocked(addr)) switchLocked(addr);
}

bool Selector::Usable(const std::string& addr) const {
  std::lock_guard lock(mu_);
  return listedLocked(addr) && usableLocked(statsLocked(addr));
}

}  // namespace pathsel

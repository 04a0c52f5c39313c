// The path selector: one current address among candidates that all lead to one place.
//
// The owner lists the candidates in its order of preference, runs probe rounds (once, or
// periodically with Run) through a probe function of its own, dials whatever Current()
// names and reports real traffic back with OK and Failed. The selector never learns what
// an address is; it only keeps a short history of probe rounds per address and applies
// the switching rules:
//
//   - a candidate's score is its median round-trip time weighted by its loss,
//     (1 + 10 × loss) × median; an address that never answered scores +∞;
//   - a working current address gives way only to a challenger that beats its score by
//     SwitchGain in SwitchRounds recorded rounds in a row (hysteresis);
//   - a current address that stopped answering, or whose loss is above MaxLoss, is left
//     at the next recorded round;
//   - FailThreshold failures of real traffic in a row move to the best other address at
//     once, without waiting for a round.
//
//   auto sel = pathsel::New({"front-a:443", "front-b:443", "core:443"});
//   sel->OnSwitch = [](const std::string& from, const std::string& to) { ... };
//   sel->Run(ctx, probe, base::kMinute);   // on the owner's task, until ctx ends
//   ... dial sel->Current(); sel->OK(addr) or sel->Failed(addr) ...
//
// Every wait (the deadline of one try, the pause between rounds) is measured on the clock
// given at construction, so tests move a FakeClock instead of sleeping.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace pathsel {

// One try against one address: the round-trip time, or an error for a lost try. The
// context ends at the try's deadline.
using Probe = std::function<base::Result<base::Duration>(const base::Context& ctx, const std::string& addr)>;

// What the history of one address says about it.
struct Stats {
  std::string Addr;
  double Loss = 0;          // 0 to 1; 0 without tries
  base::Duration Latency;   // median successful round trip; 0 without success
  double Score = 0;         // nanoseconds weighted by loss; +∞ without success; lower is better
};

class Selector {
 public:
  // Settings: change them after construction and before the first round.
  int Window = 10;                          // newest probe rounds kept per address
  int Tries = 3;                            // tries per address in one round
  base::Duration Timeout = base::kSecond * 5;  // deadline of one try
  double MaxLoss = 0.3;                     // highest loss of a usable address
  double SwitchGain = 0.3;                  // how far below the current score a challenger must be
  int SwitchRounds = 3;                     // rounds in a row a challenger must win
  int FailThreshold = 3;                    // failures in a row of the current address that switch
  // Told after every switch made by a round or by failure reports, outside the lock, on
  // the task that caused it; it may call back into the selector.
  std::function<void(const std::string& from, const std::string& to)> OnSwitch;

  // Starts with the first candidate current, before any measurement.
  explicit Selector(const std::vector<std::string>& addrs, const base::Clock& clock = base::SystemClock());
  Selector(const Selector&) = delete;
  Selector& operator=(const Selector&) = delete;

  // Replaces the candidates; an empty list changes nothing. Addresses that stay keep their
  // history; when the current address leaves, the first new one becomes current without
  // OnSwitch.
  void SetAddrs(const std::vector<std::string>& addrs);
  // "" while the selector has never had a candidate.
  std::string Current() const;
  std::vector<std::string> Addrs() const;

  // One round: Tries tries at every candidate, all at once, each cut at Timeout. Nothing
  // is recorded when ctx ends before the round does.
  void Round(const base::Context& ctx, const Probe& probe);
  // Round at once, then again `period` after each round ends, until ctx ends.
  void Run(const base::Context& ctx, const Probe& probe, base::Duration period);

  // Real traffic through `addr` worked; clears the failure count of the current address.
  void OK(const std::string& addr);
  // Real traffic through `addr` failed; FailThreshold of these in a row for the current
  // address switch to the best other one (or the next in list order).
  void Failed(const std::string& addr);

  // The addresses that answered at least once in their window, best first: usable ones
  // before lossy ones, then by score, ties in list order.
  std::vector<std::string> Ranked() const;
  // The statistics of `addr` over its window (an address without history scores +∞).
  Stats StatsOf(const std::string& addr) const;

  // Makes a listed address current at once, skipping the switching rounds (for an owner
  // that takes the best of its very first ranking); no OnSwitch. Unlisted: nothing.
  void Choose(const std::string& addr);
  // Listed, answered at least once in its window and within MaxLoss.
  bool Usable(const std::string& addr) const;

 private:
  struct round {
    int tries = 0;
    std::vector<base::Duration> rtts;
  };

  Stats statsLocked(const std::string& addr) const;
  bool usableLocked(const Stats& s) const;
  std::pair<std::string, Stats> bestLocked(const std::string& exclude) const;
  bool listedLocked(const std::string& addr) const;
  void appendLocked(const std::string& addr, round r);
  void switchLocked(const std::string& to);
  void record(const std::vector<std::string>& addrs, std::vector<round> rounds);

  const base::Clock& clock_;
  mutable std::mutex mu_;
  std::vector<std::string> addrs_;
  std::map<std::string, std::vector<round>> hist_;
  std::string cur_;
  std::string cand_;
  int streak_ = 0;
  int fails_ = 0;
};

// A selector over `addrs` with the default settings.
std::unique_ptr<Selector> New(const std::vector<std::string>& addrs,
                              const base::Clock& clock = base::SystemClock());

}  // namespace pathsel

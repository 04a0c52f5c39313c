// Standby credits: spend-only credits for volunteers whose nodes stay online and ready.
// The reaper accrues them at most once a minute per ready GPU, collects them per account
// and UTC day, and books them into the gift bucket at least hourly and at the day's end.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_write.h"
#include "garnock/controller/controller.h"

namespace garnock {
namespace {

// A pass later than this after the last one means the controller was stopped or stalled:
// nobody saw the nodes in between, so nothing is paid for the gap.
constexpr base::Duration kMaxGap = base::kMinute * 5;

}  // namespace

nlohmann::ordered_json StandbyView::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "rate", Rate);
  base::json::PutUnlessEmpty(o, "daily_cap", DailyCap);
  base::json::Put(o, "min_free_gib", MinFreeGiB);
  base::json::Put(o, "today", Today);
  base::json::Put(o, "gpu_hours", GPUHours);
  return o;
}

// A minimum of zero or less falls back to 8 GiB, which gives 8 * 1024 = 8192 MiB.
int64_t Controller::standbyMinFreeMiB() const {
  return int64_t((StandbyMinFreeGiB > 0 ? StandbyMinFreeGiB : 8) * 1024);
}

// The first test that applies names the state, so a quarantined node that has also gone silent
// shows as quarantined, and one that is no candidate shows nothing at all.
standbyState Controller::standbyStatusLocked(const std::string& node, base::Time now) const {
  auto level = trust.find(node);
  auto owner = owners.find(node);
  auto d = nodes.find(node);
  if (level == trust.end() || level->second != "volunteer" || owner == owners.end() || owner->second.empty() ||
      (d != nodes.end() && d->second.OwnOnly)) {
    return {};
  }
  if (quarantined.count(node) || revoked.count(node)) return {.State = "quarantined"};
  auto last = seen.find(node);
  // A last-heard time equal to restoredAt came from the state file: the node has not reported
  // since the start and counts as offline.
  if (last == seen.end() || now - last->second > LostAfter || last->second == restoredAt) return {.State = "offline"};
  if (d == nodes.end()) return {.State = "gpu-failed"};

  auto a = assigned.find(node);
  // A serving node skips the free-memory test below, since its model takes up that memory itself.
  const bool serving = a != assigned.end() && !a->second.Model.empty();
  const int64_t minFree = standbyMinFreeMiB();
  int64_t best = 0, mostFree = 0;
  bool benched = false, working = false;
  std::string reason;
  for (const BackendStatus& b : d->second.Backends) {
    if (b.Status != "ok") {
      if (reason.empty()) reason = b.Reason;
      continue;
    }
    if (b.Devices.empty()) continue;
    working = true;
    if (!b.Bench) continue;
    benched = true;
    int64_t n = 0;
    for (const Device& dev : b.Devices) {
      if (serving || dev.FreeMB >= minFree) ++n;
      mostFree = std::max(mostFree, dev.FreeMB);
    }
    // The best single backend counts, not the sum: a node listing 2 devices under each of two
    // backends counts 2, not 4.
    best = std::max(best, n);
  }
  if (best > 0) return {.GPUs = best, .State = "ready"};
  if (benched) return {.State = "low-vram", .Detail = std::to_string(mostFree)};
  if (working) return {.State = "no-bench"};
  return {.State = "gpu-failed", .Detail = reason};
}

bool Controller::standbyLocked(base::Time now) {
  if (StandbyRate <= 0) return false;
  const base::Duration gap = now - standbyAt;
  if (standbyAt.IsZero() || gap < base::Duration{}) {
    standbyAt = now;
    return false;
  }
  // standbyAt stays put on a short pass, so its time is not lost: with passes at 0, 40 and 80
  // seconds, the one at 40 pays nothing and the one at 80 pays for all 80.
  if (gap < base::kMinute) return false;
  standbyAt = now;
  const std::string today = dayOf(now);
  bool changed = false;

  for (auto& [tenant, day] : standby) {
    if (day.Day == today) continue;
    // Booking has to come before the reset below, which would drop the old day's unbooked credits.
    // Both come before the gap check, so a long stop does not hold them back.
    flushStandbyLocked(tenant, day, now);
    day = StandbyDay{.Day = today, .Flushed = now};
    changed = true;
  }
  if (gap > kMaxGap) return changed;

  // Several nodes on one machine never count more GPUs than the machine has.
  struct machine {
    int64_t sum = 0;
    int64_t cap = 0;
  };
  std::map<std::pair<std::string, std::string>, machine> machines;
  for (const auto& [id, d] : nodes) {
    const standbyState st = standbyStatusLocked(id, now);
    if (st.State != "ready") continue;
    machine& m = machines[{owners.at(id), d.Machine.empty() ? "node:" + id : d.Machine}];
    m.sum += st.GPUs;
    // The cap is at least the largest count of one node, which covers a machine without facts: two
    // nodes of 2 GPUs give sum 4, cap 2, and count 2.
    m.cap = std::max({m.cap, int64_t(d.Facts.size()), st.GPUs});
  }
  std::map<std::string, int64_t> ready;
  for (const auto& [key, m] : machines) ready[key.first] += std::min(m.sum, m.cap);

  const double hours = double(gap.nanoseconds()) / double(base::kHour.nanoseconds());
  for (const auto& [tenant, gpus] : ready) {
    if (gpus <= 0) continue;
    auto [it, made] = standby.try_emplace(tenant, StandbyDay{.Day = today, .Flushed = now});
    StandbyDay& day = it->second;
    double credits = StandbyRate * double(gpus) * hours;
    if (StandbyDailyCap > 0) {
      // Booked credits count against the cap too, so a booking frees no room. With a cap of 10 and
      // 9.5 gathered, a pass worth 1.67 adds 0.5. The floor at zero covers a cap set below what
      // was already gathered.
      credits = std::max(0.0, std::min(credits, StandbyDailyCap - round6(day.Credited + day.Unflushed)));
    }
    day.GPUHours = round6(day.GPUHours + double(gpus) * hours);
    day.Unflushed = round6(day.Unflushed + credits);
    changed = true;
  }

  for (auto& [tenant, day] : standby) {
    if (now - day.Flushed < base::kHour) continue;
    if (flushStandbyLocked(tenant, day, now)) changed = true;
    day.Flushed = now;
  }
  return changed;
}

// Pays off what the account owes first and gives the rest: 1.0 credits against 0.25 owed clear the
// debt and add 0.75 to Gift, while the log entry shows the full 1.0.
bool Controller::flushStandbyLocked(const std::string& tenant, StandbyDay& day, base::Time now) {
  const double amount = round6(day.Unflushed);
  if (amount <= 0) return false;
  Account& a = accountLocked(tenant);
  const double debt = std::min(a.Owed, amount);
  a.Owed -= debt;
  a.Gift += amount - debt;
  a.log({.At = now, .Kind = "standby", .Credits = amount,
         .Note = fmt::format("开机待命 {}，{:.1f} GPU·小时", day.Day, day.GPUHours)});
  // The amount moves from Unflushed to Credited in one step, so their sum, which the cap and the
  // view both use, stays the same.
  day.Credited = round6(day.Credited + amount);
  day.Unflushed = 0;
  return true;
}

std::optional<StandbyView> Controller::standbyViewLocked(const std::string& tenant, base::Time now) const {
  if (StandbyRate <= 0) return std::nullopt;
  StandbyView v{.Rate = StandbyRate, .DailyCap = StandbyDailyCap, .MinFreeGiB = double(standbyMinFreeMiB()) / 1024};
  // A record of an earlier day, which stays until the next pass replaces it, reads as zero.
  if (auto it = standby.find(tenant); it != standby.end() && it->second.Day == dayOf(now)) {
    v.Today = round6(it->second.Credited + it->second.Unflushed);
    v.GPUHours = it->second.GPUHours;
  }
  return v;
}

}  // namespace garnock

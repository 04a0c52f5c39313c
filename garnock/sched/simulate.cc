/*
 * Replays a request trace against a simulated pool of replicas and totals waits, rejections and
 * replica hours, so that scaling policies can be compared on the same load. The clock advances in
 * ticks: each tick places the requests that have arrived, retires drained replicas and, once per
 * report interval, asks the real scale decision for a new count. Traces are read from JSON lines
 * or generated from a seed, and policies come from parsed specs or a built-in set. Requests must
 * be sorted by arrival, which the trace reader ensures for each model.
 */
#include "garnock/sched/simulate.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "garnock/sched/scale_decision.h"

namespace garnock {
namespace {

using nlohmann::ordered_json;

// Each slot holds the time at which it becomes free, so queueing needs no separate list: a new
// request extends a slot's time. The zero time means free from the start.
struct simReplica {
  base::Time readyAt{};
  std::vector<base::Time> slots;
  bool draining = false;
  base::Time boughtAt{};
  base::Time busyUntil() const {
    base::Time t{};
    for (const base::Time& s : slots) t = std::max(t, s);
    return t;
  }
};

// An accepted request, kept until its end passes so that each tick can count it as queued or
// running.
struct pending {
  base::Time at, start, end;
};

double hoursOf(base::Duration d) { return double(d.nanoseconds()) / 3.6e12; }
double secsOf(base::Duration d) { return double(d.nanoseconds()) / 1e9; }

std::string clockText(base::Time t, base::Duration offset) {
  // Shifting the instant and then reading it as UTC gives the trace's local wall clock: 10:00Z
  // with +02:00 prints as 12:00:00.
  const auto c = (t + offset).UTC();
  return fmt::format("{:02d}:{:02d}:{:02d}", c.hour, c.minute, c.second);
}

// xoshiro256** seeded through SplitMix64, with our own variates so that every standard
// library draws the same trace from a seed.
class rng {
 public:
  explicit rng(uint64_t seed) {
    // Spreading the seed over four words matters because an all-zero state would make the
    // generator return zeros forever; this mixing avoids that even for seed 0.
    for (uint64_t& w : s_) {
      seed += 0x9e3779b97f4a7c15ull;
      uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      w = z ^ (z >> 31);
    }
  }
  uint64_t next() {
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // The top 53 bits fill a double exactly, so the result is in [0, 1) and never reaches 1.
  double uniform() { return double(next() >> 11) * 0x1.0p-53; }
  // Subtracting from 1 moves the range to (0, 1], which keeps the logarithm finite.
  double exponential() { return -std::log(1 - uniform()); }
  // Box-Muller with the second variate dropped. It uses exactly two draws, in a fixed order, so
  // the sequence stays reproducible.
  double normal() {
    const double u1 = uniform(), u2 = uniform();
    return std::sqrt(-2 * std::log(1 - u1)) * std::cos(2 * std::numbers::pi * u2);
  }

 private:
  // `k` must be 1 to 63, since a shift by 64 is undefined.
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

// The offset written at the end of an RFC 3339 text: "Z" or "+hh:mm" / "-hh:mm".
base::Duration offsetOf(std::string_view t) {
  if (t.size() < 6 || t.back() == 'Z' || t.back() == 'z') return {};
  const std::string_view o = t.substr(t.size() - 6);
  if ((o[0] != '+' && o[0] != '-') || o[3] != ':') return {};
  const int h = (o[1] - '0') * 10 + (o[2] - '0'), m = (o[4] - '0') * 10 + (o[5] - '0');
  const base::Duration d = base::kHour * h + base::kMinute * m;
  // The sign covers hours and minutes together, so "-05:30" is minus 330 minutes.
  return o[0] == '-' ? -d : d;
}

}  // namespace

SimConfig DefaultSimConfig() { return SimConfig{}; }

ordered_json SimResult::ToJSON() const {
  ordered_json o = {{"Name", Name},
                    {"Requests", Requests},
                    {"Rejected", Rejected},
                    {"WaitP50", WaitP50},
                    {"WaitP95", WaitP95},
                    {"WaitP99", WaitP99},
                    {"WaitMax", WaitMax},
                    {"Slow", Slow},
                    {"ReplicaHours", ReplicaHours},
                    {"ExtraHours", ExtraHours},
                    {"Utilization", Utilization},
                    {"Changes", Changes},
                    {"PeakReplicas", PeakReplicas}};
  // No events are written as null, not as an empty array.
  o["Events"] = Events.empty() ? ordered_json(nullptr) : ordered_json(Events);
  return o;
}

SimResult Simulate(const std::vector<SimRequest>& reqs, const SimPolicy& p, const SimConfig& cfg) {
  SimResult res;
  res.Name = p.Name;
  if (reqs.empty()) return res;
  res.Requests = int64_t(reqs.size());
  const base::Duration offset = reqs.front().Offset;
  const int64_t nodes = std::max<int64_t>(1, cfg.Nodes);
  CatalogModel sim;
  sim.Name = "sim";
  sim.WarmSchedule = p.Warm;
  // The floor can change with the time of day but never exceeds the nodes: floor 1, a window of 3
  // and 2 nodes give 2.
  auto floorAt = [&](base::Time t) { return std::min(nodes, std::max(p.Floor, warmFloor(t, sim))); };
  // Warm windows are left out here because the decision itself raises the maximum to the current
  // floor.
  const int64_t cap = std::min(nodes, std::max(p.Floor, p.Max));
  const base::Time t0 = reqs.front().At.Truncate(cfg.Report);

  std::vector<simReplica> pool;
  auto startReplica = [&](base::Time ready, base::Time bought) {
    // New slots start at the zero time, so all are free as soon as the replica is ready.
    pool.push_back({.readyAt = ready, .slots = std::vector<base::Time>(size_t(std::max<int64_t>(cfg.Slots, 0))),
                    .boughtAt = bought});
  };
  auto retire = [&](const simReplica& r, base::Time at) {
    // Billing runs from purchase, so start-up time counts, and lasts until the final accepted
    // request finishes.
    const base::Time until = std::max(r.busyUntil(), at);
    res.ReplicaHours += hoursOf(until - r.boughtAt);
    res.provisioned += secsOf(until - r.boughtAt) * double(cfg.Slots);
  };
  auto notDraining = [&] {
    int64_t n = 0;
    for (const simReplica& r : pool) n += r.draining ? 0 : 1;
    return n;
  };
  // The opening replicas are ready at once; later ones wait for `cfg.Start`.
  for (int64_t i = 0; i < floorAt(t0); i++) startReplica(t0, t0);
  res.PeakReplicas = int64_t(pool.size());

  scaleState st;
  base::Time nextDecision = t0 + cfg.Report;
  int64_t lastTarget = floorAt(t0);
  base::Time end = reqs.back().At;
  int64_t peakQueued = 0, peakRunning = 0, queued = 0, running = 0;
  std::vector<base::Time> rejections;
  std::vector<double> waits;
  std::vector<pending> live;
  size_t next = 0;
  base::Time k = t0;

  // Runs on after the last arrival until accepted work has finished.
  while (next < reqs.size() || !live.empty() || k < end) {
    for (; next < reqs.size() && !(reqs[next].At > k); next++) {
      const SimRequest& q = reqs[next];
      base::Time* slot = nullptr;
      for (simReplica& r : pool) {
        // A replica still starting at the arrival time takes no requests, so if no other is ready
        // the request is rejected, not queued for it.
        if (r.draining || r.readyAt > q.At) continue;
        for (base::Time& s : r.slots) {
          // The earliest free slot wins, and the strict comparison lets the earlier replica keep
          // ties.
          if (slot == nullptr || s < *slot) slot = &s;
        }
      }
      if (slot == nullptr) {
        res.Rejected++;
        rejections.push_back(q.At);
        continue;
      }
      // The wait is known on arrival: a slot free at 12 s and a request at 10 s means 2 s. A
      // request that would exceed the patience is rejected immediately and leaves the slot
      // unchanged.
      const base::Time start = std::max(*slot, q.At);
      const base::Duration wait = start - q.At;
      if (wait > cfg.Patience) {
        res.Rejected++;
        rejections.push_back(q.At);
        continue;
      }
      const base::Time finish = start + base::Duration::Nanoseconds(int64_t(q.Secs * 1e9));
      *slot = finish;
      res.used += q.Secs;
      waits.push_back(secsOf(wait));
      if (wait > cfg.Slow) res.Slow++;
      live.push_back({q.At, start, finish});
      end = std::max(end, finish);
    }

    std::erase_if(live, [&](const pending& x) { return !(x.end > k); });
    queued = running = 0;
    for (const pending& x : live) (x.start > k ? queued : running)++;
    peakQueued = std::max(peakQueued, queued);
    peakRunning = std::max(peakRunning, running);

    // The predicate runs once per replica, so each one is billed exactly once as it leaves.
    std::erase_if(pool, [&](const simReplica& r) {
      if (!r.draining || r.busyUntil() > k) return false;
      retire(r, k);
      return true;
    });

    if (!(k < nextDecision)) {
      nextDecision = nextDecision + cfg.Report;
      const int64_t r = notDraining();
      int64_t s = 0;
      for (const simReplica& x : pool) s += !x.draining && x.readyAt > k ? 1 : 0;
      bool recent = false;
      for (const base::Time& t : rejections) recent = recent || (!(t > k) && k - t <= p.P.RejectWindow);
      const int64_t fl = floorAt(k);
      // Missing floor replicas are all started together, without calling the decision, so its
      // timers and cooldown are unaffected.
      if (r < fl) {
        for (int64_t i = r; i < fl; i++) startReplica(k + cfg.Start, k);
        res.Changes++;
        res.Events.push_back(fmt::format("{} {} -> {}: below the floor", clockText(k, offset), lastTarget, fl));
        lastTarget = fl;
        res.PeakReplicas = std::max(res.PeakReplicas, notDraining());
        // Peaks restart from the current counts, not zero, because requests still in the system
        // belong to the next interval too.
        peakQueued = queued;
        peakRunning = running;
      } else {
        // Load is the sum of the two peaks since the last decision, which may have occurred at
        // different ticks.
        const double load = double(peakQueued + peakRunning);
        auto [n, why] = decideScale(p.P, st,
                                    {.Replicas = r,
                                     .Floor = fl,
                                     .Max = cap,
                                     .Starting = s,
                                     .Slots = cfg.Slots,
                                     .Load = load,
                                     .Rejected = recent,
                                     .Now = k});
        if (n != r) {
          res.Changes++;
          res.Events.push_back(fmt::format("{} {} -> {}: {} (load {:.1f})", clockText(k, offset), r, n, why, load));
          if (n > r) {
            while (notDraining() < n && notDraining() < cfg.Nodes) startReplica(k + cfg.Start, k);
          } else {
            // The replica that became ready last is drained. It finishes its accepted requests but
            // is skipped for new ones, and is removed once its slots are idle.
            simReplica* victim = nullptr;
            for (simReplica& x : pool) {
              if (!x.draining && (victim == nullptr || x.readyAt > victim->readyAt)) victim = &x;
            }
            if (victim != nullptr) victim->draining = true;
          }
          res.PeakReplicas = std::max(res.PeakReplicas, notDraining());
          lastTarget = n;
        }
        peakQueued = queued;
        peakRunning = running;
      }
    }
    k = k + cfg.Tick;
  }

  const base::Time stop = end > t0 ? end : t0;
  for (const simReplica& r : pool) retire(r, stop);
  double floorHours = 0;
  // The floor is sampled once per interval and the last interval counts in full: a 90 s run with
  // 60 s reports is charged 120 s of floor. That can exceed the real hours, hence the clamp below.
  for (base::Time n = t0; n < stop; n = n + cfg.Report) floorHours += double(floorAt(n)) * hoursOf(cfg.Report);
  res.ExtraHours = std::max(0.0, res.ReplicaHours - floorHours);

  std::sort(waits.begin(), waits.end());
  if (!waits.empty()) {
    auto quantile = [&](double q) {
      // Nearest rank: for 5 waits the median index is ceil(2.5) - 1 = 2, the third smallest.
      int64_t i = int64_t(std::ceil(double(waits.size()) * q)) - 1;
      i = std::clamp<int64_t>(i, 0, int64_t(waits.size()) - 1);
      return waits[size_t(i)];
    };
    res.WaitP50 = quantile(0.5);
    res.WaitP95 = quantile(0.95);
    res.WaitP99 = quantile(0.99);
    res.WaitMax = waits.back();
  }
  // Busy seconds over paid slot seconds; the guard covers a pool that provisioned nothing.
  res.Utilization = res.provisioned > 0 ? res.used / res.provisioned : 0;
  return res;
}

ordered_json TraceLine::ToJSON() const {
  // Written with all nine fraction digits, as gateways write their traces.
  const auto c = T.UTC();
  const std::string t = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:09d}Z", c.year, c.month, c.day,
                                    c.hour, c.minute, c.second, T.Nanosecond());
  return {{"t", t}, {"model", Model}, {"outcome", Outcome}, {"secs", Secs}};
}

base::Result<std::map<std::string, std::vector<SimRequest>>> ReadTrace(std::istream& in) {
  constexpr size_t kMaxLine = 1 << 20;
  std::map<std::string, std::vector<SimRequest>> out;
  std::string line;
  int64_t number = 0;
  bool any = false;
  while (true) {
    line.clear();
    bool got = false;
    // Reading by character lets the length limit stop an oversized line before it is all in
    // memory.
    for (int ch; (ch = in.get()) != EOF;) {
      got = true;
      if (ch == '\n') break;
      line.push_back(char(ch));
      if (line.size() > kMaxLine) return base::Error(fmt::format("trace line {} is longer than 1 MiB", number + 1));
    }
    if (in.bad()) return base::Error("reading the trace failed");
    // End of input counts only if nothing was read, so a last line without a newline is still
    // parsed.
    if (!got) break;
    number++;
    const std::string_view text = base::TrimSpace(line);
    if (text.empty()) continue;
    struct traceLine {
      std::string t, model, outcome;
      double secs = 0;
      void ReadJSON(const base::json::Reader& r) {
        r.get("t", t);
        r.get("model", model);
        r.get("outcome", outcome);
        r.get("secs", secs);
      }
    } tl;
    // Starts as an error, so bad JSON, a missing model, a missing time and an unreadable time all
    // end in the same message.
    base::Result<base::Time> at = base::Error("");
    if (base::json::Decode(text, tl) && !tl.model.empty() && !tl.t.empty()) at = base::ParseRFC3339(tl.t);
    if (!at || at->IsZero()) return base::Error(fmt::format("trace line {} is not a request record", number));
    // Requests that did not succeed have no usable duration; 0 marks them for the median fill
    // below.
    out[tl.model].push_back({.At = *at, .Secs = tl.outcome == "ok" ? tl.secs : 0, .Offset = offsetOf(tl.t)});
    any = true;
  }
  if (!any) return base::Error("the trace has no requests");
  for (auto& [model, reqs] : out) {
    std::vector<double> secs;
    for (const SimRequest& r : reqs) {
      if (r.Secs > 0) secs.push_back(r.Secs);
    }
    std::sort(secs.begin(), secs.end());
    // With an even count this takes the upper middle: 2, 4, 6, 8 gives 6. A model with no positive
    // duration uses 10 seconds.
    const double median = secs.empty() ? 10 : secs[secs.size() / 2];
    for (SimRequest& r : reqs) {
      if (r.Secs <= 0) r.Secs = median;
    }
    // A stable sort keeps file order for equal times, so a replay is repeatable.
    std::stable_sort(reqs.begin(), reqs.end(), [](const SimRequest& a, const SimRequest& b) { return a.At < b.At; });
  }
  return out;
}

base::Result<std::vector<TraceLine>> GenTrace(const std::string& shape, base::Time day, uint64_t seed, double hours,
                                              double peak, double median) {
  if (!std::isfinite(peak) || peak < 0 || !std::isfinite(hours)) {
    return base::Error("peak rate and hours must be finite, the rate 0 or more");
  }
  if (shape != "steady" && shape != "diurnal" && shape != "bursty") {
    return base::Error(fmt::format("unknown shape \"{}\" (steady, diurnal, bursty)", shape));
  }
  rng g(seed);
  const base::Time t0 = day.Truncate(base::kHour * 24);
  std::vector<std::pair<double, double>> spikes;
  if (shape == "bursty") {
    // Spikes last 0.1 to 0.3 hours and begin 2 to 6 hours apart, so they cannot overlap. They are
    // drawn before any arrival, which fixes them for a given seed.
    for (double start = 1; start < hours;) {
      const double u1 = g.uniform(), u2 = g.uniform();
      spikes.emplace_back(start, start + 0.1 + 0.2 * u1);
      start = start + 2 + 4 * u2;
    }
  }
  auto rate = [&](double h) {
    if (shape == "steady") return peak;
    // The factor is 1 at hour 14 and falls to 0.1 at hour 2.
    if (shape == "diurnal") return peak * (0.55 + 0.45 * std::cos(2 * std::numbers::pi * (h - 14) / 24));
    for (const auto& [from, to] : spikes) {
      if (h >= from && h < to) return peak;
    }
    return 0.08 * peak;
  };
  std::vector<TraceLine> out;
  // Returns before the division by the peak below.
  if (peak == 0) return out;
  for (double t = 0;;) {
    t += g.exponential() / peak;
    if (!(t < 3600 * hours)) break;
    const double u = g.uniform();
    // Thinning: candidates arrive at the peak rate per second and each is kept with probability
    // rate / peak, such as 0.08 between spikes. This works only because no shape exceeds the peak.
    if (u > rate(t / 3600) / peak) continue;
    const double z = g.normal();
    // Log-normal around the median, rounded to tenths: a median of 10 with z = 1 gives 16.5.
    const double secs = std::round(median * std::exp(0.5 * z) * 10) / 10;
    out.push_back({.T = t0 + base::Duration::Nanoseconds(int64_t(t * 1e9)), .Model = "sim-model", .Outcome = "ok",
                   .Secs = secs});
  }
  return out;
}

void policySpec::ReadJSON(const base::json::Reader& r) {
  r.get("name", Name);
  r.get("floor", Floor);
  r.get("max", Max);
  r.get("high", High);
  r.get("low", Low);
  r.get("up_after", UpAfter);
  r.get("down_after", DownAfter);
  r.get("cooldown", Cooldown);
  r.get("warm", Warm);
}

base::Result<SimPolicy> policySpec::policy() const {
  ScalePolicy sp;
  // Zero marks and empty durations keep the policy defaults.
  if (High > 0) sp.High = High;
  if (Low > 0) sp.Low = Low;
  for (auto [text, out] : {std::pair{&UpAfter, &sp.UpAfter}, {&DownAfter, &sp.DownAfter}, {&Cooldown, &sp.Cooldown}}) {
    if (text->empty()) continue;
    auto d = base::ParseDuration(*text);
    if (!d) return d.error().wrap(fmt::format("policy \"{}\"", Name));
    *out = *d;
  }
  // Marks are compared after the defaults are filled in, so a high mark given alone must still
  // exceed the default low one.
  if (!(sp.Low > 0 && sp.Low < sp.High) || Floor < 0 || Max < Floor || Name.empty()) {
    return base::Error(fmt::format("policy \"{}\": need a name, 0 <= floor <= max, 0 < low < high", Name));
  }
  // An unparsable window would simply never be active, so it is reported here instead.
  for (const WarmWindow& w : Warm) {
    if (!minutesOf(w.From)) return base::Error(fmt::format("policy \"{}\": warm window from \"{}\" is not HH:MM", Name, w.From));
    if (!minutesOf(w.To)) return base::Error(fmt::format("policy \"{}\": warm window to \"{}\" is not HH:MM", Name, w.To));
  }
  return SimPolicy{.Name = Name, .Floor = Floor, .Max = Max, .P = sp, .Warm = Warm};
}

std::vector<SimPolicy> BuiltinPolicies(int64_t floor, int64_t max) {
  // The fixed policies set floor equal to maximum, which leaves the decision no room to move.
  const policySpec specs[] = {
      {.Name = "fixed-floor", .Floor = floor, .Max = floor},
      {.Name = "fixed-max", .Floor = max, .Max = max},
      {.Name = "default", .Floor = floor, .Max = max},
      {.Name = "eager", .Floor = floor, .Max = max, .High = 0.6, .Low = 0.25, .UpAfter = "10s", .DownAfter = "10m",
       .Cooldown = "30s"},
      {.Name = "lazy", .Floor = floor, .Max = max, .High = 0.95, .Low = 0.4, .UpAfter = "90s", .DownAfter = "2m",
       .Cooldown = "2m"},
  };
  std::vector<SimPolicy> out;
  for (const policySpec& s : specs) {
    // Specs that fail validation are dropped silently: floor 3 with maximum 2 leaves only the two
    // fixed policies.
    if (auto p = s.policy()) out.push_back(std::move(*p));
  }
  return out;
}

// The unrounded value picks the format, so 9.96 prints as "10.0s" and 12.3 as "12s".
std::string fmtSecs(double secs) { return secs < 10 ? fmt::format("{:.1f}s", secs) : fmt::format("{:.0f}s", secs); }

}  // namespace garnock

/*
 * Compares a model's load with its slots and returns the replica count to move to, keeping hot and
 * cold timers in the caller's state so that a brief spike or dip changes nothing. Warm windows are
 * parsed to minutes of the UTC day and yield a floor that callers can pass into the decision.
 */
#include "garnock/sched/scale_decision.h"

#include <algorithm>

namespace garnock {

std::pair<int64_t, std::string> decideScale(const ScalePolicy& p, scaleState& st, const scaleInput& in) {
  const int64_t s = in.Slots <= 0 ? 1 : in.Slots;
  const int64_t n = in.Replicas;
  const int64_t maxN = std::max(in.Max, in.Floor);
  // Both bounds return before the timers are touched. A count below the floor jumps straight to
  // it, while an excess shrinks by one per call.
  if (n < in.Floor) return {in.Floor, "below the floor"};
  if (n > maxN) return {n - 1, "above the maximum"};

  double u = 0;
  if (n > 0) {
    u = in.Load / double(n * s);
  } else if (in.Load > 0) {
    // Load with no replicas has no ratio, so a huge value stands in to make it hot.
    u = 1e9;
  }
  const bool hot = in.Rejected || u > p.High;
  // Requiring more than one replica keeps the last one and avoids dividing by zero.
  const bool cold = n > std::max<int64_t>(in.Floor, 1) && u < p.Low && in.Load / double((n - 1) * s) <= p.High;

  const base::Time zero{};
  if (hot) {
    if (st.HotSince == zero) st.HotSince = in.Now;
  } else {
    st.HotSince = zero;
  }
  if (cold) {
    if (st.ColdSince == zero) st.ColdSince = in.Now;
  } else {
    st.ColdSince = zero;
  }

  // The timers are already updated here, so hot or cold time accrues during a cooldown.
  if (st.LastChange != zero && in.Now - st.LastChange < p.Cooldown) return {n, "cooling down"};
  if (in.Starting > 0) return {n, "a replica is still starting"};
  if (hot && n < maxN && (in.Rejected || in.Now - st.HotSince >= p.UpAfter)) {
    st.LastChange = in.Now;
    st.HotSince = zero;
    return {n + 1, in.Rejected ? "requests were turned away as overloaded" : "load stayed above the high mark"};
  }
  if (cold && in.Now - st.ColdSince >= p.DownAfter) {
    st.LastChange = in.Now;
    st.ColdSince = zero;
    return {n - 1, "load stayed below the low mark"};
  }
  return {n, ""};
}

std::optional<int> minutesOf(std::string_view t) {
  const size_t colon = t.find(':');
  // A missing colon gives npos, which is neither 1 nor 2, and is rejected here too.
  if (colon != 1 && colon != 2) return std::nullopt;
  if (t.size() != colon + 3) return std::nullopt;
  for (size_t i = 0; i < t.size(); i++) {
    if (i != colon && (t[i] < '0' || t[i] > '9')) return std::nullopt;
  }
  const int h = colon == 1 ? t[0] - '0' : (t[0] - '0') * 10 + (t[1] - '0');
  const int m = (t[colon + 1] - '0') * 10 + (t[colon + 2] - '0');
  if (h > 23 || m > 59) return std::nullopt;
  return h * 60 + m;
}

bool active(const WarmWindow& w, base::Time t) {
  const auto from = minutesOf(w.From);
  const auto to = minutesOf(w.To);
  if (!from || !to || *from == *to) return false;
  int64_t day = t.UnixSeconds() % 86400;
  if (day < 0) day += 86400;
  const int m = int(day / 60);
  if (*from < *to) return *from <= m && m < *to;
  return m >= *from || m < *to;
}

int64_t warmFloor(base::Time t, const CatalogModel& m) {
  int64_t best = 0;
  for (const WarmWindow& w : m.WarmSchedule) {
    if (active(w, t)) best = std::max(best, w.Replicas);
  }
  return best;
}

bool scalable(const CatalogModel& m) {
  return (m.MaxReplicas > 0 || !m.WarmSchedule.empty()) && m.Split < 2 && m.MaxSplit < 2 && m.Kind.empty();
}

}  // namespace garnock

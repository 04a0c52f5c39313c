// Side-by-side measurements for benchmarks that compare our code with a baseline program:
// the sides take turns in rounds (the first side changes every round, so neither always
// runs on a warmer cache or a quieter machine), and each figure is the median of its
// rounds with the lowest and highest beside it. The 1-minute load average is sampled each
// round, because the figures mean little without it on a shared machine.
//
//   benchrounds::Rounds r(7);
//   r.run({{"ours_ms", [&] { return msOf(ours); }}, {"base_ms", [&] { return msOf(base); }}});
//   r.report(state);  // counters ours_ms, ours_ms_lo, ours_ms_hi, ..., load1
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace benchrounds {

inline double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = -1;
  in >> one;
  return one;
}

struct Figure {
  double median = -1, lo = -1, hi = -1;
};

inline Figure figure(std::vector<double> v) {
  Figure f;
  if (v.empty()) return f;
  std::sort(v.begin(), v.end());
  f.lo = v.front();
  f.hi = v.back();
  f.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return f;
}

// Milliseconds that `fn` takes.
template <typename F>
double msOf(F&& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

struct Side {
  std::string name;
  std::function<double()> measure;  // one value of this side; negative when the run failed
};

class Rounds {
 public:
  explicit Rounds(int rounds) : rounds_(rounds) {}

  void run(const std::vector<Side>& sides) {
    for (int r = 0; r < rounds_; r++) {
      loads_.push_back(loadAverage());
      for (size_t i = 0; i < sides.size(); i++) {
        const Side& s = sides[(i + size_t(r)) % sides.size()];
        const double v = s.measure();
        if (v < 0) {
          failed_++;
          continue;
        }
        values_[s.name].push_back(v);
      }
    }
  }

  // Values measured beside the sides (one per round, say a ratio of two of them).
  void add(const std::string& name, double v) { values_[name].push_back(v); }
  const std::vector<double>& values(const std::string& name) { return values_[name]; }
  Figure of(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? Figure{} : figure(it->second);
  }

  void report(benchmark::State& state) const {
    for (const auto& [name, v] : values_) {
      Figure f = figure(v);
      state.counters[name] = f.median;
      state.counters[name + "_lo"] = f.lo;
      state.counters[name + "_hi"] = f.hi;
    }
    Figure load = figure(loads_);
    state.counters["load1"] = load.median;
    if (failed_ > 0) state.counters["failed"] = failed_;
  }

 private:
  int rounds_;
  int failed_ = 0;
  std::map<std::string, std::vector<double>> values_;
  std::vector<double> loads_;
};

}  // namespace benchrounds

// What one simulator replay costs: a day-long diurnal trace (seed 1) under the default
// policy, reported as simulated ticks per second; the five built-in policies in a row, as
// `garnock simulate` runs them; and reading that trace file back.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON -DCMAKE_BUILD_TYPE=Release && ninja -C build-bench simulate_bench
//   build-bench/garnock/simulate_bench
#include <benchmark/benchmark.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "garnock/sched/simulate.h"

namespace garnock {
namespace {

const base::Time kDay = base::Time::Unix(1'767'571'200);  // 2026-01-05

const std::string& traceText() {
  static const std::string text = [] {
    std::string out;
    auto lines = GenTrace("diurnal", kDay, 1, 24, 0.5, 8);
    for (const TraceLine& l : *lines) out += base::json::Canonical(l.ToJSON()) + "\n";
    return out;
  }();
  return text;
}

const std::vector<SimRequest>& requests() {
  static const std::vector<SimRequest> reqs = [] {
    std::istringstream in(traceText());
    return ReadTrace(in)->at("sim-model");
  }();
  return reqs;
}

void BM_Simulate(benchmark::State& state) {
  const auto& reqs = requests();
  const SimPolicy p = BuiltinPolicies(1, 3)[2];
  const SimConfig cfg = DefaultSimConfig();
  const double ticks = double((reqs.back().At - reqs.front().At).nanoseconds()) / double(cfg.Tick.nanoseconds());
  for (auto _ : state) benchmark::DoNotOptimize(Simulate(reqs, p, cfg));
  state.counters["ticks/s"] = benchmark::Counter(ticks, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Simulate)->Unit(benchmark::kMillisecond);

void BM_SimulateFivePolicies(benchmark::State& state) {
  const auto& reqs = requests();
  const auto policies = BuiltinPolicies(1, 3);
  for (auto _ : state) {
    for (const SimPolicy& p : policies) benchmark::DoNotOptimize(Simulate(reqs, p, DefaultSimConfig()));
  }
}
BENCHMARK(BM_SimulateFivePolicies)->Unit(benchmark::kMillisecond);

void BM_ReadTrace(benchmark::State& state) {
  const std::string& text = traceText();
  for (auto _ : state) {
    std::istringstream in(text);
    benchmark::DoNotOptimize(ReadTrace(in));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_ReadTrace)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace garnock

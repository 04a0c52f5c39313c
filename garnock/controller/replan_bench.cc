// How long one re-planning pass takes over a large fleet: it runs after every
// registration and release and on every reaper tick, with the controller mutex held.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON && ninja -C build-bench replan_bench
//   build-bench/garnock/replan_bench
#include <benchmark/benchmark.h>

#include "base/log.h"
#include "garnock/controller/controller.h"

namespace garnock {
namespace {

const base::Time kNow = base::Time::Unix(1'781'000'000);

std::unique_ptr<Controller> fleet(int nodes, int models) {
  auto c = NewController({});
  c->Now = [] { return kNow; };
  for (int i = 0; i < models; i++) {
    CatalogModel m;
    m.Name = "model-" + std::to_string(i);
    m.File = m.Name + ".gguf";
    m.VRAMGiB = 4 + i % 20;
    m.Replicas = 1 + i % 4;
    m.CPUOK = i % 3 == 0;
    c->Catalog.push_back(m);
  }
  for (int i = 0; i < nodes; i++) {
    const std::string id = "node-" + std::to_string(100000 + i);
    Descriptor d;
    d.Node = id;
    d.Machine = "machine-" + std::to_string(i / 2);
    d.Backends = {{.Engine = "cuda",
                   .Status = "ok",
                   .Devices = {{.ID = "CUDA0", .TotalMB = 24576, .FreeMB = 24000}},
                   .Bench = BenchResult{.GenerateTokS = double(20 + i % 50)}},
                  {.Engine = "cpu", .Status = "ok", .Bench = BenchResult{.GenerateTokS = 5}}};
    c->nodes[id] = d;
    c->seen[id] = kNow;
  }
  return c;
}

// A fleet whose plan is already complete: the pass only checks every model.
void BM_ReplanSettled(benchmark::State& state) {
  base::log::SetLevel(base::log::Level::kError);
  auto c = fleet(int(state.range(0)), int(state.range(1)));
  std::lock_guard lock(c->mu);
  c->replanLocked();
  for (auto _ : state) c->replanLocked();
  state.counters["assigned"] = double(c->assigned.size());
}
BENCHMARK(BM_ReplanSettled)->Args({100, 20})->Args({1000, 50})->Unit(benchmark::kMillisecond);

// The first pass over an empty plan places every replica.
void BM_ReplanFromEmpty(benchmark::State& state) {
  base::log::SetLevel(base::log::Level::kError);
  for (auto _ : state) {
    state.PauseTiming();
    auto c = fleet(int(state.range(0)), int(state.range(1)));
    state.ResumeTiming();
    std::lock_guard lock(c->mu);
    c->replanLocked();
  }
}
BENCHMARK(BM_ReplanFromEmpty)->Args({1000, 50})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace garnock

// How long one re-planning pass takes over a large fleet: it runs after every
// registration and release and on every reaper tick, with the controller mutex held.
// Each run checks the plan it made against the plan of the pass before the room
// bookkeeping was reworked (kPlans), so a faster pass is also the same pass.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON && ninja -C build-bench replan_bench
//   build-bench/garnock/replan_bench
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/json_write.h"
#include "base/log.h"
#include "garnock/controller/controller.h"

namespace garnock {
namespace {

const base::Time kNow = base::Time::Unix(1'781'000'000);

// The first 16 hex digits of the SHA-256 of the plan's canonical JSON, by fleet size, as
// the earlier pass made them on these inputs.
const std::map<std::pair<int, int>, std::string> kPlans = {
    {{100, 20}, "dac84382b1031188"},
    {{250, 50}, "58c1955d8cfe0be7"},
    {{1000, 50}, "1207f614b4f922f0"},
    {{16000, 50}, "406b021610860f8f"},
};

std::string planDigest(const Controller& c) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  base::json::Put(o, "assigned", c.assigned);
  return base::HexEncode(base::crypto::SHA256(base::json::Canonical(o))).substr(0, 16);
}

void checkPlan(benchmark::State& state, const Controller& c, int nodes, int models) {
  const std::string got = planDigest(c);
  state.SetLabel("plan " + got);
  auto want = kPlans.find({nodes, models});
  if (want != kPlans.end() && want->second != got) state.SkipWithError("the plan differs from the earlier pass's");
}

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
  checkPlan(state, *c, int(state.range(0)), int(state.range(1)));
}
BENCHMARK(BM_ReplanSettled)
    ->Args({100, 20})
    ->Args({1000, 50})
    ->Args({250, 50})
    ->Args({16000, 50})
    ->Unit(benchmark::kMillisecond);

// A settled fleet where one node registers again before each pass, as a node does when it
// comes back or its engines change: the pass takes the new report in.
void BM_ReplanAfterAReport(benchmark::State& state) {
  base::log::SetLevel(base::log::Level::kError);
  auto c = fleet(int(state.range(0)), int(state.range(1)));
  std::lock_guard lock(c->mu);
  c->replanLocked();
  int i = 0;
  for (auto _ : state) {
    Descriptor& d = c->nodes["node-" + std::to_string(100000 + i++ % int(state.range(0)))];
    d.Backends[0].Devices[0].FreeMB ^= 1;  // 24000 or 24001: room for the same models
    c->replanLocked();
  }
  checkPlan(state, *c, int(state.range(0)), int(state.range(1)));
}
BENCHMARK(BM_ReplanAfterAReport)->Args({16000, 50})->Unit(benchmark::kMillisecond);

// The first pass over an empty plan places every replica.
void BM_ReplanFromEmpty(benchmark::State& state) {
  base::log::SetLevel(base::log::Level::kError);
  for (auto _ : state) {
    state.PauseTiming();
    auto c = fleet(int(state.range(0)), int(state.range(1)));
    state.ResumeTiming();
    {
      std::lock_guard lock(c->mu);
      c->replanLocked();
    }
    state.PauseTiming();
    checkPlan(state, *c, int(state.range(0)), int(state.range(1)));
    c.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ReplanFromEmpty)->Args({1000, 50})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplanFromEmpty)->Args({16000, 50})->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace garnock

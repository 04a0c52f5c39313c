// What a fresh gVisor sandbox per command costs: `true` run 50 times in a GVisorCell on the
// real runsc (over a busybox root folder) and in a ProcessCell, side by side in one run,
// with the two medians and their ratio at the end.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   ninja -C build-bench gvisor_cell_bench && build-bench/agent/cell/gvisor_cell_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>

#include "agent/cell/cell_testing.h"
#include "agent/cell/gvisor_cell.h"
#include "agent/cell/process_cell.h"
#include "base/fs.h"
#include "testing/bench_rig/bench_rig.h"

namespace {

const base::Context kCtx = base::Background();

void runTrue(benchmark::State& state, agent::Cell& cell) {
  for (auto _ : state) {
    auto r = cell.Exec(kCtx, agent::ExecRequest{.Command = "true"});
    if (!r || r->ExitCode != 0) {
      state.SkipWithError(r ? ("exit code " + std::to_string(r->ExitCode)).c_str() : r.error().message().c_str());
      return;
    }
  }
}

void BM_GVisorCell(benchmark::State& state) {
  if (auto trouble = agent::cell_testing::runscTrouble()) {
    state.SkipWithError(trouble->c_str());
    return;
  }
  static base::fs::TempDir dir;
  static agent::GVisorCell cell;
  if (cell.RootFS.empty()) {
    agent::cell_testing::makeBusyboxRoot(dir.Path("rootfs"));
    (void)base::fs::MkdirAll(dir.Path("ws"));
    cell.RootFS = dir.Path("rootfs");
    cell.Workspace = dir.Path("ws");
    cell.StateDir = dir.Path("state");
  }
  runTrue(state, cell);
}

void BM_ProcessCell(benchmark::State& state) {
  static base::fs::TempDir dir;
  agent::ProcessCell cell(dir.path());
  runTrue(state, cell);
}

BENCHMARK(BM_GVisorCell)->Iterations(1)->Repetitions(50)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProcessCell)->Iterations(1)->Repetitions(50)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();

// The console report, keeping each benchmark's median for the closing note.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.aggregate_name == "median") medians[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;  // in the benchmarks' unit, milliseconds
};

}  // namespace

int main(int argc, char** argv) {
  benchrig::Install();
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  auto g = reporter.medians.find("BM_GVisorCell"), p = reporter.medians.find("BM_ProcessCell");
  if (g != reporter.medians.end() && p != reporter.medians.end() && p->second > 0) {
    std::printf("\nmedian of `true`: gVisor cell %.2f ms, process cell %.2f ms, ratio %.1f\n", g->second, p->second,
                g->second / p->second);
  }
  benchrig::Release();
  return 0;
}

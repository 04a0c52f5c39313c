// The main of every benchmark program: Google Benchmark's own, between the rig's install
// and release.
#include <benchmark/benchmark.h>

#include "testing/bench_rig/bench_rig.h"

int main(int argc, char** argv) {
  benchrig::Install();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  benchrig::Release();
  return 0;
}

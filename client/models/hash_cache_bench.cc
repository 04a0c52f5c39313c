// fileSHA256 against sha256sum on one 1 GiB file, side by side in one run, in bytes per
// second. The file is written once, before either is timed, so both read it from the page
// cache. Wall time, since sha256sum works in a child process.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON
//   ninja -C build-bench hash_cache_bench && build-bench/client/models/hash_cache_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>

#include "base/context.h"
#include "base/fs.h"
#include "base/proc.h"
#include "client/models/hash_cache.h"

namespace {

constexpr int64_t kSize = int64_t(1) << 30;

const std::string& bigFile() {
  static const std::string path = [] {
    std::string p = "/tmp/tembra-hash-bench.bin";
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = char((i * 2654435761u) >> 13);
    FILE* f = std::fopen(p.c_str(), "wb");
    for (int64_t w = 0; w < kSize; w += int64_t(chunk.size())) std::fwrite(chunk.data(), 1, chunk.size(), f);
    std::fclose(f);
    return p;
  }();
  return path;
}

void BM_fileSHA256(benchmark::State& state) {
  const std::string& path = bigFile();
  for (auto _ : state) benchmark::DoNotOptimize(client::fileSHA256(path));
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_sha256sum(benchmark::State& state) {
  const std::string& path = bigFile();
  for (auto _ : state) {
    auto r = base::proc::Run(base::Background(), {.path = "sha256sum", .args = {path}});
    benchmark::DoNotOptimize(r.output);
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

BENCHMARK(BM_fileSHA256)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_sha256sum)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

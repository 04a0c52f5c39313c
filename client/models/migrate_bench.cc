// MigrateModelFile of one 1 GiB file into another folder against `cp` followed by
// `sha256sum` of both files: the same reads and writes (read, write, read back), side by
// side in one run, in bytes per second. The file is written once before either is timed;
// each iteration moves it there and back again with the source kept, so both start from a
// warm page cache. MigrateModelFile also forces the copy to disk, which `cp` does not.
//
//   cmake -S . -B build -G Ninja -DTEMBRA_BENCH=ON
//   ninja -C build migrate_bench && build/client/models/migrate_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <string>

#include "base/context.h"
#include "base/fs.h"
#include "base/proc.h"
#include "client/models/migrate.h"

namespace {

constexpr int64_t kSize = int64_t(1) << 30;

const std::string& benchDir() {
  static const std::string dir = [] {
    const std::string d = "/tmp/tembra-migrate-bench";
    (void)base::fs::RemoveAll(d);
    (void)base::fs::MkdirAll(d + "/src", 0755);
    (void)base::fs::MkdirAll(d + "/dst", 0755);
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = char((i * 2654435761u) >> 13);
    FILE* f = std::fopen((d + "/src/model.gguf").c_str(), "wb");
    for (int64_t w = 0; w < kSize; w += int64_t(chunk.size())) std::fwrite(chunk.data(), 1, chunk.size(), f);
    std::fclose(f);
    return d;
  }();
  return dir;
}

void BM_MigrateModelFile(benchmark::State& state) {
  const std::string& d = benchDir();
  for (auto _ : state) {
    ::unlink((d + "/dst/model.gguf").c_str());
    auto r = client::MigrateModelFile(d + "/src/model.gguf", d + "/dst", true);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  ::unlink((d + "/dst/model.gguf").c_str());
  state.SetBytesProcessed(state.iterations() * kSize);
}

// `synced` adds `sync` of the copy before the digests, the flush that MigrateModelFile does.
void cpThenSums(benchmark::State& state, bool synced) {
  const std::string& d = benchDir();
  for (auto _ : state) {
    ::unlink((d + "/dst/model.gguf").c_str());
    auto cp = base::proc::Run(base::Background(), {.path = "cp", .args = {d + "/src/model.gguf", d + "/dst/model.gguf"}});
    if (synced) auto s = base::proc::Run(base::Background(), {.path = "sync", .args = {d + "/dst/model.gguf"}});
    auto sums = base::proc::Run(base::Background(),
                                {.path = "sha256sum", .args = {d + "/src/model.gguf", d + "/dst/model.gguf"}});
    benchmark::DoNotOptimize(sums.output);
  }
  ::unlink((d + "/dst/model.gguf").c_str());
  state.SetBytesProcessed(state.iterations() * kSize);
}

BENCHMARK(BM_MigrateModelFile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
void BM_cpThenSha256sumOfBoth(benchmark::State& state) { cpThenSums(state, false); }
void BM_cpSyncThenSha256sumOfBoth(benchmark::State& state) { cpThenSums(state, true); }

BENCHMARK(BM_cpThenSha256sumOfBoth)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_cpSyncThenSha256sumOfBoth)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

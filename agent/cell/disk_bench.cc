// Workspace snapshots beside the plain tools that do the least of the same work: a cold
// snapshot of a 512 MiB workspace (fresh Disk, empty store: every byte read, sealed and
// written) against `tar -cf - . | sha256sum` (every byte read and hashed once), and a warm
// snapshot of 20,000 unchanged small files (one status call each, no file read) against
// `find . -printf '%s %T@\n'` over the same tree.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   ninja -C build-bench disk_bench && build-bench/agent/cell/disk_bench
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "agent/cell/disk.h"
#include "agent/cell/cell_testing.h"
#include "agent/store/file_store.h"
#include "base/fs.h"

namespace {

const base::Context kCtx = base::Background();

using agent::cell_testing::noise;

struct Trees {
  base::fs::TempDir dir;
  std::string big = dir.Path("big");      // 64 files of 8 MiB in 8 folders
  std::string small = dir.Path("small");  // 20,000 files of 1 KiB in 100 folders
  std::shared_ptr<const agent::Keyring> keys = *agent::NewKeyring(std::string(32, 'k'), "hive-bench");
  Trees() {
    for (int i = 0; i < 64; ++i) {
      std::string folder = big + "/d" + std::to_string(i % 8);
      (void)base::fs::MkdirAll(folder);
      (void)base::fs::WriteAtomic(folder + "/f" + std::to_string(i), noise(8 << 20, uint32_t(i)), 0644);
    }
    for (int i = 0; i < 20'000; ++i) {
      std::string folder = small + "/d" + std::to_string(i % 100);
      if (i < 100) (void)base::fs::MkdirAll(folder);
      (void)base::fs::WriteAtomic(folder + "/f" + std::to_string(i), noise(1024, uint32_t(i)), 0644);
    }
  }
};

Trees& trees() {
  static Trees t;
  return t;
}

void shell(benchmark::State& state, const std::string& folder, const std::string& line) {
  std::string cmd = "cd '" + folder + "' && " + line + " > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("the command failed");
  }
}

void BM_ColdSnapshot512MiB(benchmark::State& state) {
  Trees& t = trees();
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string storeDir = t.dir.Path("store-" + std::to_string(run++));
    auto store = *agent::NewFileStore(storeDir);
    auto disk = *agent::NewDisk(store, t.keys, t.big);
    state.ResumeTiming();
    auto id = disk->Snapshot(kCtx);
    if (!id) state.SkipWithError(id.error().message().c_str());
    state.PauseTiming();
    (void)base::fs::RemoveAll(storeDir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * (int64_t(512) << 20));
}
BENCHMARK(BM_ColdSnapshot512MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_TarSha256_512MiB(benchmark::State& state) {
  shell(state, trees().big, "tar -cf - . | sha256sum");
  state.SetBytesProcessed(state.iterations() * (int64_t(512) << 20));
}
BENCHMARK(BM_TarSha256_512MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_WarmSnapshot20kFiles(benchmark::State& state) {
  Trees& t = trees();
  auto store = *agent::NewFileStore(t.dir.Path("store-warm"));
  auto disk = *agent::NewDisk(store, t.keys, t.small);
  if (auto id = disk->Snapshot(kCtx); !id) state.SkipWithError(id.error().message().c_str());
  for (auto _ : state) {
    auto id = disk->Snapshot(kCtx);
    if (!id) state.SkipWithError(id.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * 20'000);
}
BENCHMARK(BM_WarmSnapshot20kFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindPrintf20kFiles(benchmark::State& state) {
  shell(state, trees().small, "find . -printf '%s %T@\\n'");
  state.SetItemsProcessed(state.iterations() * 20'000);
}
BENCHMARK(BM_FindPrintf20kFiles)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

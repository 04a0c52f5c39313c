// Bot sync beside the plain tools that do the least of the same work, on one 256 MiB
// workspace (32 files of 8 MiB in 4 folders):
//
//   - a cold snapshot (empty store: every byte read, hashed, sealed and written as chunks)
//     against `sha256sum` reading the same files;
//   - a pull from a shared folder plus the merge into an empty workspace (every chunk read,
//     checked, stored, opened and written out) against `cp -r` of the same tree.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   ninja -C build-bench botsync_bench && build-bench/agent/sync/botsync_bench
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "agent/sync/botsync.h"
#include "agent/sync/botsync_transport.h"
#include "base/fs.h"

namespace {

const base::Context kCtx = base::Background();
constexpr int64_t kTreeBytes = int64_t(256) << 20;

// Bytes that do not compress, the same for the same seed.
std::string noise(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
  return out;
}

struct Fixture {
  base::fs::TempDir dir;
  std::string tree = dir.Path("tree");
  agent::BotSyncKey key = *agent::DeriveBotSyncKey(std::string(32, 'k'), "bench-bot");
  std::shared_ptr<agent::FolderSyncRemote> shared;
  Fixture() {
    for (int i = 0; i < 32; ++i) {
      std::string folder = tree + "/d" + std::to_string(i % 4);
      (void)base::fs::MkdirAll(folder);
      (void)base::fs::WriteAtomic(folder + "/f" + std::to_string(i), noise(8 << 20, uint64_t(i)), 0644);
    }
    // The pull's source: machine A's snapshot, pushed to a shared folder once.
    auto a = agent::OpenBotSyncStore(dir.Path("store-a"), key);
    (void)a->SnapshotWorkspace(tree, "A");
    shared = *agent::NewFolderSyncRemote(dir.Path("shared"), key.RoomID());
    agent::SyncStats stats;
    (void)a->PushTo(kCtx, *shared, stats);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void shell(benchmark::State& state, const std::string& line, const std::string& cleanup = "") {
  for (auto _ : state) {
    if (std::system(line.c_str()) != 0) state.SkipWithError("the command failed");
    if (!cleanup.empty()) {
      state.PauseTiming();
      (void)std::system(cleanup.c_str());
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(state.iterations() * kTreeBytes);
}

void BM_Snapshot256MiB(benchmark::State& state) {
  Fixture& f = fixture();
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = f.dir.Path("snap-" + std::to_string(run++));
    auto store = agent::OpenBotSyncStore(dir, f.key);
    state.ResumeTiming();
    auto snap = store->SnapshotWorkspace(f.tree, "A");
    if (!snap) state.SkipWithError(snap.error().message().c_str());
    state.PauseTiming();
    (void)base::fs::RemoveAll(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kTreeBytes);
}

void BM_Sha256sum256MiB(benchmark::State& state) {
  shell(state, "cd '" + fixture().tree + "' && find . -type f -exec sha256sum {} + > /dev/null");
}

void BM_PullMerge256MiB(benchmark::State& state) {
  Fixture& f = fixture();
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = f.dir.Path("pull-" + std::to_string(run++));
    auto store = agent::OpenBotSyncStore(dir + "/store", f.key);
    state.ResumeTiming();
    agent::SyncStats stats;
    auto pulled = store->PullFrom(kCtx, *f.shared, stats);
    auto after = store->LoadState();
    std::vector<agent::SyncConflict> conflicts;
    auto merged = store->ApplyMergedSnapshot(dir + "/ws", "B", {}, after->Files, conflicts);
    if (!pulled || !merged) state.SkipWithError("the pull or the merge failed");
    state.PauseTiming();
    (void)base::fs::RemoveAll(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kTreeBytes);
}

void BM_CpR256MiB(benchmark::State& state) {
  const std::string copy = fixture().dir.Path("copy");
  shell(state, "cp -r '" + fixture().tree + "' '" + copy + "'", "rm -rf '" + copy + "'");
}

BENCHMARK(BM_Snapshot256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Sha256sum256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PullMerge256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_CpR256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

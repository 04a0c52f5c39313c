// Workspace snapshots as a task's steps take them, beside the plain tools that do the least
// of the same work, taking turns over five rounds:
//
//   - the snapshot of an unchanged workspace of 10,000 files (100 MiB), the one every step
//     takes when a command changed nothing (one status call a file, nothing read), against
//     `find . -newer <stamp>`, a walk that asks the same of every file;
//   - the first snapshot of a 1 GiB workspace (fresh Disk, empty store: every byte read,
//     sealed into 4 MiB chunks and written) against `tar cf - . | sha256sum`.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   ninja -C build-bench snapshot_bench && build-bench/agent/cell/snapshot_bench
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "agent/cell/cell_testing.h"
#include "agent/cell/disk.h"
#include "agent/store/file_store.h"
#include "base/fs.h"
#include "testing/bench_rounds/rounds.h"

namespace {

const base::Context kCtx = base::Background();
constexpr int kRounds = 5;

using agent::cell_testing::noise;

std::shared_ptr<const agent::Keyring> keys() {
  static auto k = *agent::NewKeyring(std::string(32, 'k'), "hive-bench");
  return k;
}

// `files` files of `size` bytes in `folders` folders, and a stamp file written after them.
struct Tree {
  base::fs::TempDir dir;
  std::string root = dir.Path("tree");
  std::string stamp = dir.Path("stamp");
  Tree(int files, size_t size, int folders) {
    for (int i = 0; i < files; ++i) {
      std::string folder = root + "/d" + std::to_string(i % folders);
      if (i < folders) (void)base::fs::MkdirAll(folder);
      (void)base::fs::WriteAtomic(folder + "/f" + std::to_string(i), noise(size, uint32_t(i)), 0644);
    }
    (void)base::fs::WriteAtomic(stamp, "", 0644);
  }
};

double shell(const std::string& folder, const std::string& line) {
  const std::string cmd = "cd '" + folder + "' && " + line + " > /dev/null";
  bool ok = true;
  const double ms = benchrounds::msOf([&] { ok = std::system(cmd.c_str()) == 0; });
  return ok ? ms : -1;
}

void BM_Unchanged10kFiles_vs_FindNewer(benchmark::State& state) {
  Tree t(10'000, 10 << 10, 100);
  auto store = *agent::NewFileStore(t.dir.Path("store"));
  auto disk = *agent::NewDisk(store, keys(), t.root);
  if (auto id = disk->Snapshot(kCtx); !id) {
    state.SkipWithError(id.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    benchrounds::Rounds rounds(kRounds);
    // Each value is the median of 20 runs, as many as a task's steps.
    auto of20 = [](auto fn) {
      std::vector<double> v;
      for (int i = 0; i < 20; i++) v.push_back(fn());
      return benchrounds::figure(v).median;
    };
    rounds.run({
        {"snapshot_ms", [&] { return of20([&] { return benchrounds::msOf([&] { (void)disk->Snapshot(kCtx); }); }); }},
        {"find_newer_ms", [&] { return of20([&] { return shell(t.root, "find . -newer '" + t.stamp + "'"); }); }},
    });
    const auto& a = rounds.values("snapshot_ms");
    const auto& b = rounds.values("find_newer_ms");
    for (size_t i = 0; i < std::min(a.size(), b.size()); i++) rounds.add("ratio", a[i] / b[i]);
    rounds.report(state);
  }
}
BENCHMARK(BM_Unchanged10kFiles_vs_FindNewer)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_First1GiB_vs_TarSha256(benchmark::State& state) {
  Tree t(128, 8 << 20, 16);
  int run = 0;
  const double mib = 1024;
  for (auto _ : state) {
    benchrounds::Rounds rounds(kRounds);
    rounds.run({
        {"snapshot_MiBps",
         [&] {
           const std::string storeDir = t.dir.Path("store-" + std::to_string(run++));
           auto store = *agent::NewFileStore(storeDir);
           auto disk = *agent::NewDisk(store, keys(), t.root);
           bool ok = true;
           const double ms = benchrounds::msOf([&] { ok = disk->Snapshot(kCtx).has_value(); });
           (void)base::fs::RemoveAll(storeDir);
           return ok ? mib / (ms / 1000) : -1;
         }},
        {"tar_sha256_MiBps",
         [&] {
           const double ms = shell(t.root, "tar cf - . | sha256sum");
           return ms < 0 ? -1 : mib / (ms / 1000);
         }},
    });
    const auto& a = rounds.values("snapshot_MiBps");
    const auto& b = rounds.values("tar_sha256_MiBps");
    for (size_t i = 0; i < std::min(a.size(), b.size()); i++) rounds.add("ratio", a[i] / b[i]);
    rounds.report(state);
  }
}
BENCHMARK(BM_First1GiB_vs_TarSha256)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

// Journal appends per second on a file store (seal, blob write and head compare-and-swap,
// each write synced to the disk), beside two bare atomic writes of the same sizes, which is
// what an append costs the disk at least; and the recovery of a journal of 1,000 entries.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   ninja -C build-bench journal_bench && build-bench/agent/store/journal_bench
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "agent/store/file_store.h"
#include "agent/store/journal.h"
#include "base/fs.h"

namespace {

const base::Context kCtx = base::Background();

// A tool result of the size the agent loop journals most often.
const nlohmann::ordered_json kBody = {
    {"call_id", "call_0001"},
    {"result", {{"output", std::string(160, 'o')}, {"exit_code", 0}, {"timed_out", false}}},
    {"snapshot", std::string(64, 'a')},
    {"call_sig", std::string(16, 'c')}};

struct Fixture {
  base::fs::TempDir dir;
  std::shared_ptr<agent::FileStore> store = *agent::NewFileStore(dir.Path("store"));
  std::shared_ptr<const agent::Keyring> keys = *agent::NewKeyring(std::string(32, 'k'), "hive-bench");
  agent::Journal journal = *agent::OpenJournal(kCtx, store, keys, "hive-bench");
};

void BM_JournalAppend(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    auto e = f.journal.append(kCtx, "tool", kBody);
    if (!e) state.SkipWithError(e.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JournalAppend)->UseRealTime();

// The same bytes an append writes: a sealed entry and a head file, each by an atomic write.
void BM_TwoAtomicWrites(benchmark::State& state) {
  Fixture f;
  agent::Entry e{.Seq = 2, .Prev = std::string(64, 'a'), .At = base::SystemClock().Now(), .Kind = "tool",
                 .Body = base::json::Raw::Encode(kBody)};
  const std::string blob = f.keys->seal("entry", e.JSON());
  const std::string headRecord = R"({"seq":2,"last":")" + std::string(64, 'b') + R"("})";
  const std::string head = agent::Head{2, f.keys->seal("head", headRecord)}.JSON();
  const std::string blobPath = f.dir.Path("blob"), headPath = f.dir.Path("head");
  for (auto _ : state) {
    if (!base::fs::WriteAtomic(blobPath, blob, 0600, ".tmp-") || !base::fs::WriteAtomic(headPath, head, 0600, ".tmp-")) {
      state.SkipWithError("write failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TwoAtomicWrites)->UseRealTime();

void BM_Recover1000(benchmark::State& state) {
  Fixture f;
  for (int i = 0; i < 1000; ++i) (void)f.journal.append(kCtx, "tool", kBody);
  for (auto _ : state) {
    auto r = f.journal.Recover(kCtx);
    if (!r || r->entries.size() != 1000) state.SkipWithError("recovery failed");
  }
}
BENCHMARK(BM_Recover1000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

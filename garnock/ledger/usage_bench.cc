// One gateway batch of 10,000 usage records against 10,000 accounts, and its parts side by
// side: the whole route, the state save alone, the 10,000 charged-request spool writes
// alone, and the undo bookkeeping alone.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON && ninja -C build-bench usage_bench
//   build-bench/garnock/usage_bench
#include <benchmark/benchmark.h>

#include "base/fs.h"
#include "base/http/handler.h"
#include "base/http/request.h"
#include "base/log.h"
#include "garnock/controller/controller.h"
#include "garnock/ledger/undo_log.h"

namespace garnock {
namespace {

constexpr int kRecords = 10000;
const base::Time kNow = base::Time::Unix(1'781'000'000);

std::string tenant(int i) { return "tenant-" + std::to_string(i); }

// A billing controller whose state holds 10,000 accounts, each with a day's tokens.
std::unique_ptr<Controller> ledger(const base::fs::TempDir& dir) {
  base::log::SetLevel(base::log::Level::kError);
  auto c = NewController({});
  c->Now = [] { return kNow; };
  c->StatePath = dir.Path("s.json");
  auto p = std::make_shared<garnock::Prices>();
  p->Default.InPerM = 2;
  c->Prices = p;
  std::lock_guard lock(c->mu);
  for (int i = 0; i < kRecords; ++i) {
    Account& a = c->accountLocked(tenant(i));
    a.Purchased = 100;
    c->tokDay[tenant(i)] = dayTokens{.Day = "2026-06-09", .Tokens = 1};
  }
  return c;
}

std::string batch(int round) {
  std::string b = "[";
  for (int i = 0; i < kRecords; ++i) {
    if (i) b += ",";
    b += R"({"request_id":"r)" + std::to_string(round) + "-" + std::to_string(i) + R"(","tenant":")" + tenant(i) +
         R"(","model":"m","input_tokens":1000,"output_tokens":200})";
  }
  return b + "]";
}

void BM_UsageRoute(benchmark::State& state) {
  base::fs::TempDir dir;
  auto c = ledger(dir);
  auto h = c->Handler();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto req = base::http::NewRequest("POST", "/v1/usage", batch(round++));
    base::http::ResponseRecorder w(req.get());
    state.ResumeTiming();
    h(w, *req);
    if (w.status() != 200) state.SkipWithError("batch refused");
  }
}

void BM_SaveAlone(benchmark::State& state) {
  base::fs::TempDir dir;
  auto c = ledger(dir);
  std::lock_guard lock(c->mu);
  for (auto _ : state) {
    if (!c->saveLocked()) state.SkipWithError("save failed");
  }
}

void BM_SpoolWritesAlone(benchmark::State& state) {
  base::fs::TempDir dir;
  auto opened = receipt::spool::Spool<base::Time>::Open(dir.Path("s.json.charged"));
  if (!opened) return state.SkipWithError("spool");
  auto& spool = *opened->spool;
  int round = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRecords; ++i) {
      (void)spool.Set("r" + std::to_string(round) + "-" + std::to_string(i), kNow);
    }
    ++round;
  }
}

void BM_UndoBookkeepingAlone(benchmark::State& state) {
  base::fs::TempDir dir;
  auto c = ledger(dir);
  std::lock_guard lock(c->mu);
  for (auto _ : state) {
    undoLog undo;
    for (int i = 0; i < kRecords; ++i) {
      undo.keepAccount(c->accounts, tenant(i));
      undo.keep(c->tokDay, tenant(i));
    }
    undo.commit();
  }
}

BENCHMARK(BM_UsageRoute)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpoolWritesAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UndoBookkeepingAlone)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace garnock

// Gateway usage batches against ledgers of growing size: one 1,000-record batch at 1,000 to
// 400,000 accounts (its time should follow the batch, not the ledger), 32 gateways posting
// such batches at once at 100,000 accounts (batches per second, p50 and p99 of the answer),
// and the older parts side by side: a 10,000-record batch, the whole state save alone, the
// charged-request spool writes alone and the undo bookkeeping alone; and the pause that the
// background rewrite of the state puts on the batches at 400,000 accounts.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   ninja -C build-bench usage_bench && build-bench/garnock/usage_bench
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "base/fs.h"
#include "base/http/handler.h"
#include "base/http/request.h"
#include "base/log.h"
#include "garnock/controller/controller.h"
#include "garnock/controller/state.h"
#include "garnock/ledger/undo_log.h"

namespace garnock {
namespace {

constexpr int kRecords = 10000;
const base::Time kNow = base::Time::Unix(1'781'000'000);

std::string tenant(int i) { return "tenant-" + std::to_string(i); }

// A billing controller whose state holds `accounts` accounts, each with a day's tokens,
// saved once as a started controller would have it.
std::unique_ptr<Controller> ledger(const base::fs::TempDir& dir, int accounts = kRecords) {
  base::log::SetLevel(base::log::Level::kError);
  auto c = NewController({});
  c->Now = [] { return kNow; };
  c->StatePath = dir.Path("s.json");
  auto p = std::make_shared<garnock::Prices>();
  p->Default.InPerM = 2;
  c->Prices = p;
  std::lock_guard lock(c->mu);
  for (int i = 0; i < accounts; ++i) {
    Account& a = c->accountLocked(tenant(i));
    a.Purchased = 100;
    c->tokDay[tenant(i)] = dayTokens{.Day = "2026-06-09", .Tokens = 1};
  }
  if (!c->saveLocked()) return nullptr;
  return c;
}

// `records` records of distinct request IDs, spread over the accounts by a stride so that
// consecutive batches touch different ones.
std::string batch(const std::string& round, int records, int accounts) {
  std::string b = "[";
  const uint64_t start = std::hash<std::string>{}(round);
  for (int i = 0; i < records; ++i) {
    if (i) b += ",";
    const int t = int((start + uint64_t(i) * 7919) % uint64_t(accounts));
    b += R"({"request_id":"r)" + round + "-" + std::to_string(i) + R"(","tenant":")" + tenant(t) +
         R"(","model":"m","input_tokens":1000,"output_tokens":200})";
  }
  return b + "]";
}

void BM_UsageRoute(benchmark::State& state) {
  base::fs::TempDir dir;
  auto c = ledger(dir);
  if (!c) return state.SkipWithError("first save failed");
  auto h = c->Handler();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto req = base::http::NewRequest("POST", "/v1/usage", batch(std::to_string(round++), kRecords, kRecords));
    base::http::ResponseRecorder w(req.get());
    state.ResumeTiming();
    h(w, *req);
    if (w.status() != 200) state.SkipWithError("batch refused");
  }
}

// One 1,000-record batch; the argument is the number of accounts in the ledger.
void BM_UsageBatch(benchmark::State& state) {
  const int accounts = int(state.range(0));
  base::fs::TempDir dir;
  auto c = ledger(dir, accounts);
  if (!c) return state.SkipWithError("first save failed");
  auto h = c->Handler();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto req = base::http::NewRequest("POST", "/v1/usage", batch(std::to_string(round++), 1000, accounts));
    base::http::ResponseRecorder w(req.get());
    state.ResumeTiming();
    h(w, *req);
    if (w.status() != 200) state.SkipWithError("batch refused");
  }
  state.counters["accounts"] = accounts;
}

// 32 gateways post 1,000-record batches at once at 100,000 accounts; each iteration is one
// round of every gateway posting `kEach` batches.
void BM_UsageGateways(benchmark::State& state) {
  constexpr int kGateways = 32, kEach = 3, kAccounts = 100000;
  base::fs::TempDir dir;
  auto c = ledger(dir, kAccounts);
  if (!c) return state.SkipWithError("first save failed");
  auto h = c->Handler();
  std::vector<double> answers;
  int64_t batches = 0;
  double wall = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<std::string>> bodies(kGateways);
    for (int g = 0; g < kGateways; ++g) {
      for (int k = 0; k < kEach; ++k) bodies[g].push_back(batch(fmt::format("{}-{}-{}", round, g, k), 1000, kAccounts));
    }
    ++round;
    std::vector<std::vector<double>> took(kGateways);
    std::atomic<int> refused{0};
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> gws;
    for (int g = 0; g < kGateways; ++g) {
      gws.emplace_back([&, g] {
        for (const std::string& body : bodies[g]) {
          auto req = base::http::NewRequest("POST", "/v1/usage", body);
          base::http::ResponseRecorder w(req.get());
          const auto t0 = std::chrono::steady_clock::now();
          h(w, *req);
          took[g].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
          if (w.status() != 200) refused++;
        }
      });
    }
    for (auto& t : gws) t.join();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (refused > 0) state.SkipWithError("batch refused");
    for (auto& list : took) answers.insert(answers.end(), list.begin(), list.end());
    batches += kGateways * kEach;
  }
  std::sort(answers.begin(), answers.end());
  auto pct = [&](double p) { return answers.empty() ? 0 : answers[std::min(answers.size() - 1, size_t(p * double(answers.size())))]; };
  state.counters["batches_per_s"] = wall > 0 ? double(batches) / wall : 0;
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p99_ms"] = pct(0.99);
}

// The background rewrite of the state at 400,000 accounts, after a batch made the change
// record dirty: "pause_ms" is the longest that a thread taking mu over and over waited for
// it meanwhile (what a gateway's batch waits), beside "copy_ms", the whole copy of the
// state document under mu alone (what a rewrite copying in one hold would pause).
void BM_RewritePause(benchmark::State& state) {
  constexpr int kAccounts = 400000;
  base::fs::TempDir dir;
  auto c = ledger(dir, kAccounts);
  if (!c) return state.SkipWithError("first save failed");
  auto h = c->Handler();
  double pause = 0, copy = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto req = base::http::NewRequest("POST", "/v1/usage", batch("rw" + std::to_string(round++), 1000, kAccounts));
    base::http::ResponseRecorder w(req.get());
    h(w, *req);
    if (w.status() != 200) return state.SkipWithError("batch refused");
    {
      std::lock_guard lock(c->mu);
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(c->stateDocLocked());
      copy = std::max(copy, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::atomic<bool> done{false};
    double longest = 0;
    std::thread prober([&] {
      while (!done) {
        const auto t0 = std::chrono::steady_clock::now();
        { std::lock_guard lock(c->mu); }
        longest = std::max(longest, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
    });
    state.ResumeTiming();
    auto r = c->RewriteState();
    state.PauseTiming();
    done = true;
    prober.join();
    state.ResumeTiming();
    if (!r) return state.SkipWithError(r.error().message().c_str());
    pause = std::max(pause, longest);
  }
  state.counters["pause_ms"] = pause;
  state.counters["copy_ms"] = copy;
}

void BM_SaveAlone(benchmark::State& state) {
  base::fs::TempDir dir;
  auto c = ledger(dir);
  if (!c) return state.SkipWithError("first save failed");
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
  if (!c) return state.SkipWithError("first save failed");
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

BENCHMARK(BM_UsageBatch)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsageBatch)->Arg(100000)->Arg(400000)->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsageGateways)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RewritePause)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsageRoute)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpoolWritesAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UndoBookkeepingAlone)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace garnock

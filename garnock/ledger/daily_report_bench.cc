// GET /v1/usage/daily over 92 days with a daily usage file and an account journal of
// 1,000,000 lines each: how long the report holds `mu`, and so how long a charge waits.
// Beside it, the floor: the same two files read whole and split into lines.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON && ninja -C build-bench daily_report_bench
//   build-bench/garnock/daily_report_bench
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/handler.h"
#include "base/http/request.h"
#include "base/json.h"
#include "base/log.h"
#include "garnock/controller/controller.h"
#include "garnock/ledger/usage_daily.h"

namespace garnock {
namespace {

constexpr int kLines = 1'000'000;
constexpr int kDays = 92;
const base::Time kFirst = base::Time::Unix(1'764'547'200);  // 2025-12-01
const base::Time kNow = kFirst + base::kHour * 24 * (kDays - 1) + base::kHour * 12;

// Both files, written once for every benchmark of the run: 1,000,000 charges spread over
// the 92 days, 200 tenants and 8 models, each a daily line and a "usage" journal entry.
struct files {
  files() {
    base::log::SetLevel(base::log::Level::kError);
    c = NewController({});
    c->StatePath = dir.Path("s.json");
    c->Now = [] { return kNow; };
    std::string daily, journal;
    daily.reserve(size_t(kLines) * 200);
    journal.reserve(size_t(kLines) * 200);
    for (int i = 0; i < kLines; ++i) {
      const base::Time at = kFirst + base::Duration::Seconds(int64_t(i) * (kDays * 86400LL) / kLines);
      const std::string tenant = "tenant-" + std::to_string(i % 200);
      const std::string model = "model-" + std::to_string(i % 8);
      const std::string request = "req-" + std::to_string(i);
      DailyLine l{.Day = dayOf(at), .At = at, .Tenant = tenant, .Model = model, .Request = request,
                  .Node = "0123456789abcdef0123456789abcdef", .In = 1200, .Out = 300, .Charged = 0.0042};
      if (i % 3 == 0) l.Cached = 100;
      daily += base::json::Canonical(l.ToJSON()) + "\n";
      journalLine j{.Tenant = tenant,
                    .Entry = {.At = at, .Kind = "usage", .Credits = -0.0042, .Model = model, .Request = request,
                              .Note = "1200 in, 300 out tokens"}};
      journal += base::json::Canonical(j.ToJSON()) + "\n";
    }
    if (!base::fs::WriteAtomic(c->dailyPath(), daily, 0600) || !base::fs::WriteAtomic(c->journalPath(), journal, 0600)) {
      abort();
    }
  }
  base::fs::TempDir dir;
  std::unique_ptr<Controller> c;
};

files& shared() {
  static files f;
  return f;
}

void BM_DailyReportRoute(benchmark::State& state) {
  files& f = shared();
  auto h = f.c->Handler();
  for (auto _ : state) {
    auto req = base::http::NewRequest("GET", "/v1/usage/daily?from=2025-12-01&to=2026-03-02");
    base::http::ResponseRecorder w(req.get());
    h(w, *req);
    if (w.status() != 200) state.SkipWithError("report refused");
  }
}

// Reads both files whole and counts their lines, as the report's reading does before it
// decodes anything.
void BM_ReadAndSplitAlone(benchmark::State& state) {
  files& f = shared();
  for (auto _ : state) {
    int64_t lines = 0;
    for (const std::string& path : {f.c->dailyPath(), f.c->journalPath()}) {
      if (!base::fs::ForEachCompleteLine(path, [&](std::string_view) {
            ++lines;
            return true;
          })) {
        state.SkipWithError("read failed");
      }
    }
    if (lines != 2 * kLines) state.SkipWithError("lines missing");
    benchmark::DoNotOptimize(lines);
  }
}

BENCHMARK(BM_DailyReportRoute)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndSplitAlone)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace garnock

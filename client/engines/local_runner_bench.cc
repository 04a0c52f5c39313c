// The cost of running a streamed answer through LocalRunner::Do: the same 2,000-piece
// answer of the llama.cpp server stand-in read directly from the engine and through Do
// (engine reuse, the speed reader, the request count and the speed file), side by side.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   ninja -C build-bench local_runner_bench llama_server_standin
//   build-bench/client/engines/local_runner_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include <unistd.h>

#include <cstdlib>

#include <benchmark/benchmark.h>

#include "base/fs.h"
#include "base/http/client.h"
#include "client/engines/local_runner.h"
#include "fit/gguf_test_builder.h"

namespace {

constexpr int kChunks = 2000;
const std::string kChat = R"({"model":"bench","stream":true,"messages":[{"role":"user","content":"hi"}]})";

struct Rig {
  base::fs::TempDir tmp;
  client::LocalRunner runner;
  client::LocalModel model;
  std::string engine;  // the engine's base address

  Rig() {
    runner.Dir = tmp.path();
    if (!base::fs::MkdirAll(tmp.Path("llama/cpu")) ||
        ::symlink(LLAMA_STANDIN, tmp.Path("llama/cpu/llama-server").c_str()) != 0) {
      std::abort();
    }
    const std::string bytes = fit::testing::GGUFBuilder().text("general.architecture", "llama").bytes();
    model = {.Name = "bench", .File = tmp.Path("bench.gguf"), .Size = int64_t(bytes.size())};
    if (!base::fs::WriteAtomic(model.File, bytes, 0644) ||
        !base::fs::WriteAtomic(model.File + ".standin.json", R"({"chunks": 2000, "tps": 50})", 0644)) {
      std::abort();
    }
    auto p = runner.ensure(base::Background(), {}, false, model);
    if (!p) std::abort();
    engine = (*p)->base;
    runner.release(*p);
  }
};

Rig& rig() {
  static Rig* r = new Rig;
  return *r;
}

template <typename Body>
size_t drain(Body& body) {
  char buf[8192];
  size_t total = 0;
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) std::abort();
    if (*n == 0) return total;
    total += *n;
  }
}

void perChunk(benchmark::State& state) {
  state.counters["per_chunk"] =
      benchmark::Counter(kChunks, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Direct(benchmark::State& state) {
  Rig& r = rig();
  base::http::Client http;
  for (auto _ : state) {
    auto resp = http.Post(base::Background(), r.engine + "/v1/chat/completions", "application/json", kChat);
    if (!resp) std::abort();
    benchmark::DoNotOptimize(drain(*resp));
  }
  perChunk(state);
}
BENCHMARK(BM_Direct)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ThroughDo(benchmark::State& state) {
  Rig& r = rig();
  for (auto _ : state) {
    auto answer = r.runner.Do(base::Background(), "/v1/chat/completions", kChat, r.model);
    if (!answer) std::abort();
    benchmark::DoNotOptimize(drain(*answer));
  }
  perChunk(state);
}
BENCHMARK(BM_ThroughDo)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// The cost of running a streamed answer through LocalRunner::Do: the same 2,000-piece
// answer of the llama.cpp server stand-in read directly from the engine and through Do
// (engine reuse, the speed reader, the request count and the speed file), side by side;
// and the same two roads for a real llama-server's stream of kRealTokens tokens on the
// tiny model (ignore_eos, greedy).
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON -DCMAKE_BUILD_TYPE=Release [-DTEMBRA_LLAMA_BIN=build/llama/bin]
//   ninja -C build-bench local_runner_bench llama_server_standin
//   build-bench/client/engines/local_runner_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "base/fs.h"
#include "base/http/client.h"
#include "client/engines/local_runner.h"
#include "fit/gguf_test_builder.h"
#include "testing/bench_rig/bench_rig.h"
#include "testing/test_model/real_llama.h"

namespace {

constexpr int kChunks = 2000;
const std::string kChat = R"({"model":"bench","stream":true,"messages":[{"role":"user","content":"hi"}]})";

struct Rig {
  base::fs::TempDir tmp;
  client::LocalRunner runner;
  client::LocalModel model;
  std::string engine;  // the engine's base address
  std::string key;     // and its access key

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
    key = (*p)->key;
    runner.release(*p);
  }
};

Rig& rig() {
  static Rig& r = benchrig::Keep(new Rig());
  return r;
}

// A chat posted straight to the engine, with its key.
base::http::ClientRequest chatRequest(const std::string& engine, const std::string& key, std::string body) {
  base::http::ClientRequest req{.method = "POST", .url = engine + "/v1/chat/completions", .body = std::move(body)};
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Authorization", "Bearer " + key);
  return req;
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
    auto resp = http.Do(base::Background(), chatRequest(r.engine, r.key, kChat));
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

constexpr int kRealTokens = 256;
const std::string kRealChat = R"({"model":"tiny","stream":true,"temperature":0,"ignore_eos":true,"max_tokens":)" +
                              std::to_string(kRealTokens) + R"(,"messages":[{"role":"user","content":"hi"}]})";

// The runner on the real llama-server, one thread with a passive wait (the fastest for a
// model this small, and the least disturbed by other work).
struct RealRig {
  base::fs::TempDir tmp;
  client::LocalRunner runner;
  client::LocalModel model;
  std::string engine;
  std::string key;

  RealRig() {
    testmodel::QuietThreads();
    ::setenv("LLAMA_ARG_THREADS", "1", 0);
    runner.Dir = tmp.path();
    const std::string server = testmodel::LlamaBin() + "/llama-server";
    if (!base::fs::MkdirAll(tmp.Path("llama/cpu")) ||
        ::symlink(server.c_str(), tmp.Path("llama/cpu/llama-server").c_str()) != 0) {
      std::abort();
    }
    model = {.Name = "tiny", .File = testmodel::TestModel()};
    auto p = runner.ensure(base::Background(), {}, false, model);
    if (!p) {
      std::fprintf(stderr, "real llama-server from %s: %s\n", server.c_str(), p.error().message().c_str());
      std::abort();
    }
    engine = (*p)->base;
    key = (*p)->key;
    runner.release(*p);
  }
};

RealRig& realRig() {
  static RealRig& r = benchrig::Keep(new RealRig());
  return r;
}

void perToken(benchmark::State& state) {
  state.counters["per_token"] =
      benchmark::Counter(kRealTokens, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_RealDirect(benchmark::State& state) {
  RealRig& r = realRig();
  base::http::Client http;
  for (auto _ : state) {
    auto resp = http.Do(base::Background(), chatRequest(r.engine, r.key, kRealChat));
    if (!resp) std::abort();
    benchmark::DoNotOptimize(drain(*resp));
  }
  perToken(state);
}
BENCHMARK(BM_RealDirect)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RealThroughDo(benchmark::State& state) {
  RealRig& r = realRig();
  for (auto _ : state) {
    auto answer = r.runner.Do(base::Background(), "/v1/chat/completions", kRealChat, r.model);
    if (!answer) std::abort();
    benchmark::DoNotOptimize(drain(*answer));
  }
  perToken(state);
}
BENCHMARK(BM_RealThroughDo)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

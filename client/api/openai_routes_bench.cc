// The cost of the OpenAI chat route over a real engine: the same prompt, seed and 256
// tokens (greedy, ignore_eos), streamed directly from the llama-server that the runner
// started for the tiny model (the same process, threads and settings, with its access key)
// and through "POST /v1/chat/completions" (router, harness reshaping, the runner, the 8 KiB
// copy with a flush per read), side by side in one run. Each reports the time to the last
// token (the iteration time) and the median gap between arriving pieces.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   ninja -C build-bench openai_routes_bench
//   build-bench/client/api/openai_routes_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "client/api/api_bench_rig.h"
#include "client/api/openai_routes.h"
#include "testing/bench_rig/bench_rig.h"

namespace {

constexpr int kTokens = 256;

std::string chatBody() {
  return nlohmann::json{{"model", "tiny"},       {"stream", true},     {"temperature", 0},
                        {"seed", 1},             {"max_tokens", kTokens}, {"ignore_eos", true},
                        {"messages", {{{"role", "user"}, {"content", "Tell a story."}}}}}
      .dump();
}

struct Rig : client::bench::apiBenchRig {
  Rig()
      : apiBenchRig([](client::Router& router, client::PresetStore& presets, base::http::Mux& mux) {
          client::registerOpenAIRoutes(router, presets, mux);
        }) {
    startEngine("/v1/chat/completions", R"({"model":"tiny","max_tokens":1,"messages":[{"role":"user","content":"hi"}]})");
  }
};

Rig& rig() {
  static Rig& r = benchrig::Keep(new Rig());
  return r;
}

void BM_Direct(benchmark::State& state) {
  client::bench::streamTimed(state, rig().direct + "/v1/chat/completions", chatBody(), {}, rig().key);
}
void BM_ThroughRoute(benchmark::State& state) {
  client::bench::streamTimed(state, rig().route + "/v1/chat/completions", chatBody());
}

BENCHMARK(BM_Direct)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ThroughRoute)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

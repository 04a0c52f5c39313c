// The cost of the Ollama and Anthropic dialects over a real engine: the same prompt, greedy
// decoding, seed and 256-token limit, streamed as SSE straight from the llama-server that
// the runner started for the tiny model, as Ollama NDJSON through "POST /api/chat", and as
// Anthropic events through "POST /v1/messages" (router, the runner, the translation of
// every piece, a flush per line), side by side in one run. Each reports the time to the last token (the iteration
// time), the tokens the answer counted and the median gap between arriving pieces.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   ninja -C build-bench dialects_bench
//   build-bench/client/api/dialects_bench --benchmark_repetitions=10
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/http/client.h"
#include "base/json_loose.h"
#include "client/api/anthropic_routes.h"
#include "client/api/api_bench_rig.h"
#include "client/api/ollama_routes.h"
#include "testing/bench_rig/bench_rig.h"

namespace {

using nlohmann::json;

constexpr int kTokens = 256;
const char* kPrompt = "Tell a story.";

struct Rig : client::bench::apiBenchRig {
  Rig()
      : apiBenchRig([](client::Router& router, client::PresetStore& presets, base::http::Mux& mux) {
          client::registerOllamaRoutes(router, presets, "0.0.0", mux);
          client::registerAnthropicRoutes(router, presets, mux);
        }) {
    startEngine("/api/chat", R"({"model":"tiny","stream":false,"options":{"num_predict":1},"messages":[{"role":"user","content":"hi"}]})");
  }
};

Rig& rig() {
  static Rig& r = benchrig::Keep(new Rig());
  return r;
}

const json kMessages = {{{"role", "user"}, {"content", kPrompt}}};

// The tokens an answer counted, from its last usage record.
int64_t tokensOf(const std::string& text, const char* dialect) {
  int64_t n = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("data: ")) line = line.substr(6);
    json j = base::json::ParseLoose(line);
    if (!j.is_object()) continue;
    if (std::string(dialect) == "ollama" && j.contains("eval_count")) n = j["eval_count"].get<int64_t>();
    if (std::string(dialect) == "sse" && j.contains("usage") && j["usage"].is_object()) n = j["usage"].value("completion_tokens", n);
    if (std::string(dialect) == "anthropic" && j.value("type", "") == "message_delta") n = j["usage"].value("output_tokens", n);
  }
  return n;
}

// One streamed answer per iteration, with the tokens the last one counted.
void stream(benchmark::State& state, const std::string& url, const std::string& body, const char* dialect,
            const std::string& key = "") {
  int64_t tokens = 0;
  client::bench::streamTimed(
      state, url, body, [&](const std::string& text) { tokens = tokensOf(text, dialect); }, key);
  state.counters["tokens"] = double(tokens);
}

void BM_DirectSSE(benchmark::State& state) {
  const json body = {{"model", "tiny"}, {"stream", true}, {"temperature", 0}, {"seed", 1}, {"max_tokens", kTokens},
                     {"messages", kMessages}, {"stream_options", {{"include_usage", true}}}};
  stream(state, rig().direct + "/v1/chat/completions", body.dump(), "sse", rig().key);
}

void BM_OllamaNDJSON(benchmark::State& state) {
  const json body = {{"model", "tiny"}, {"options", {{"temperature", 0}, {"seed", 1}, {"num_predict", kTokens}}},
                     {"messages", kMessages}};
  stream(state, rig().route + "/api/chat", body.dump(), "ollama");
}

void BM_AnthropicSSE(benchmark::State& state) {
  const json body = {{"model", "tiny"}, {"stream", true}, {"temperature", 0}, {"max_tokens", kTokens}, {"messages", kMessages}};
  stream(state, rig().route + "/v1/messages", body.dump(), "anthropic");
}

BENCHMARK(BM_DirectSSE)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OllamaNDJSON)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_AnthropicSSE)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

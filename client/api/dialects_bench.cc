// The cost of the Ollama and Anthropic dialects over a real engine: the same prompt, greedy
// decoding, seed and 256-token limit, streamed as SSE straight from the llama-server that
// the runner started for the tiny model, as Ollama NDJSON through "POST /api/chat", and as Anthropic events through
// "POST /v1/messages" (router, the runner, the translation of every piece, a flush per
// line), side by side in one run. Each reports the time to the last token (the iteration
// time), the tokens the answer counted and the median gap between arriving pieces.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   ninja -C build-bench dialects_bench
//   build-bench/client/api/dialects_bench --benchmark_repetitions=10 \
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "client/api/anthropic_routes.h"
#include "client/api/ollama_routes.h"
#include "client/platform/failover.h"
#include "testing/test_model/real_llama.h"

namespace {

using nlohmann::json;

constexpr int kTokens = 256;
const char* kPrompt = "Tell a story.";

struct Rig {
  base::fs::TempDir tmp;
  std::unique_ptr<client::Store> store;
  std::shared_ptr<client::LocalRunner> runner = std::make_shared<client::LocalRunner>();
  std::unique_ptr<client::Router> router;
  std::unique_ptr<client::PresetStore> presets;
  std::unique_ptr<base::http::Server> http;
  std::string route;  // our address
  std::string direct;  // the same engine process, straight

  Rig() {
    testmodel::QuietThreads();
    const std::string server = testmodel::LlamaProgram("llama-server");
    if (server.empty() || !base::fs::MkdirAll(tmp.Path("llama/cpu")) || !base::fs::MkdirAll(tmp.Path("models")) ||
        ::symlink(server.c_str(), tmp.Path("llama/cpu/llama-server").c_str()) != 0) {
      std::abort();
    }
    const std::string model = testmodel::MakeModel(tmp.Path("models/tiny.gguf"), 1024);
    auto s = client::OpenStore(tmp.path(), "https://gateway.invalid");
    if (!s || model.empty()) std::abort();
    store = std::move(*s);
    runner->Dir = tmp.path();
    runner->OllamaDir = tmp.Path("none");
    router = std::make_unique<client::Router>(
        *store, std::make_shared<client::Platform>("https://gateway.invalid", client::DefaultTransport()), runner);
    presets = std::make_unique<client::PresetStore>(tmp.Path("presets.json"));
    base::http::Mux mux;
    client::registerOllamaRoutes(*router, *presets, "0.0.0", mux);
    client::registerAnthropicRoutes(*router, *presets, mux);
    http = std::make_unique<base::http::Server>(
        [mux](base::http::ResponseWriter& w, base::http::Request& r) { mux.ServeHTTP(w, r); });
    if (!http->Listen("127.0.0.1:0")) std::abort();
    route = "http://127.0.0.1:" + std::to_string(http->port());
    // The route's engine starts on its first request, outside the measured runs; the
    // baseline talks to that same process, so both sides have one engine and its settings.
    base::http::Client c;
    auto warm = c.Post(base::Background(), route + "/api/chat", "application/json",
                       R"({"model":"tiny","stream":false,"options":{"num_predict":1},"messages":[{"role":"user","content":"hi"}]})");
    if (!warm || warm->status() != 200) std::abort();
    (void)warm->ReadAll();
    auto m = runner->Lookup("tiny");
    if (!m) std::abort();
    auto p = runner->ensure(base::Background(), {}, false, *m);
    if (!p || runner->Loaded().size() != 1) std::abort();
    direct = (*p)->base;
    runner->release(*p);
  }
  ~Rig() { runner->Stop(); }
};

Rig& rig() {
  static Rig* r = new Rig();
  return *r;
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
    json j = json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    if (std::string(dialect) == "ollama" && j.contains("eval_count")) n = j["eval_count"].get<int64_t>();
    if (std::string(dialect) == "sse" && j.contains("usage") && j["usage"].is_object()) n = j["usage"].value("completion_tokens", n);
    if (std::string(dialect) == "anthropic" && j.value("type", "") == "message_delta") n = j["usage"].value("output_tokens", n);
  }
  return n;
}

// One streamed answer: its time to the last piece, with the gaps between arriving pieces.
void stream(benchmark::State& state, const std::string& url, const std::string& body, const char* dialect) {
  base::http::Client http;
  std::vector<double> gaps;
  int64_t tokens = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto resp = http.Post(base::Background(), url, "application/json", body);
    if (!resp || resp->status() != 200) {
      state.SkipWithError("the chat failed");
      return;
    }
    auto last = start;
    std::string text;
    char buf[8192];
    bool first = true;
    for (;;) {
      auto n = resp->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      const auto now = std::chrono::steady_clock::now();
      if (!first) gaps.push_back(std::chrono::duration<double, std::micro>(now - last).count());
      first = false;
      last = now;
      text.append(buf, *n);
    }
    state.SetIterationTime(std::chrono::duration<double>(last - start).count());
    state.PauseTiming();
    tokens = tokensOf(text, dialect);
    state.ResumeTiming();
  }
  std::sort(gaps.begin(), gaps.end());
  state.counters["median_gap_us"] = gaps.empty() ? 0 : gaps[gaps.size() / 2];
  state.counters["tokens"] = double(tokens);
}

void BM_DirectSSE(benchmark::State& state) {
  const json body = {{"model", "tiny"}, {"stream", true}, {"temperature", 0}, {"seed", 1}, {"max_tokens", kTokens},
                     {"messages", kMessages}, {"stream_options", {{"include_usage", true}}}};
  stream(state, rig().direct + "/v1/chat/completions", body.dump(), "sse");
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

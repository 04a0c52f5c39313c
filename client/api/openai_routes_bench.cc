// The cost of the OpenAI chat route over a real engine: the same prompt, seed and 256
// tokens (greedy, ignore_eos), streamed directly from a llama-server on the tiny model
// and through "POST /v1/chat/completions" (router, harness reshaping, the runner, the 8 KiB
// copy with a flush per read), side by side in one run. Each reports the time to the last
// token (the iteration time) and the median gap between arriving pieces.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   ninja -C build-bench openai_routes_bench
//   build-bench/client/api/openai_routes_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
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
#include "client/api/openai_routes.h"
#include "client/platform/failover.h"
#include "testing/test_model/real_llama.h"

namespace {

constexpr int kTokens = 256;

std::string chatBody() {
  return nlohmann::json{{"model", "tiny"},       {"stream", true},     {"temperature", 0},
                        {"seed", 1},             {"max_tokens", kTokens}, {"ignore_eos", true},
                        {"messages", {{{"role", "user"}, {"content", "Tell a story."}}}}}
      .dump();
}

struct Rig {
  base::fs::TempDir tmp;
  std::unique_ptr<client::Store> store;
  std::shared_ptr<client::LocalRunner> runner = std::make_shared<client::LocalRunner>();
  std::unique_ptr<client::Router> router;
  std::unique_ptr<client::PresetStore> presets;
  std::unique_ptr<base::http::Server> http;
  std::string route;   // our address
  testmodel::Server direct;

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
    client::registerOpenAIRoutes(*router, *presets, mux);
    http = std::make_unique<base::http::Server>(
        [mux](base::http::ResponseWriter& w, base::http::Request& r) { mux.ServeHTTP(w, r); });
    if (!http->Listen("127.0.0.1:0")) std::abort();
    route = "http://127.0.0.1:" + std::to_string(http->port());
    auto d = testmodel::StartServer(model, {"-c", "1024", "--no-webui"});
    if (!d) std::abort();
    direct = std::move(*d);
    // The route's engine starts on its first request, outside the measured runs.
    base::http::Client c;
    auto warm = c.Post(base::Background(), route + "/v1/chat/completions", "application/json",
                       R"({"model":"tiny","max_tokens":1,"messages":[{"role":"user","content":"hi"}]})");
    if (!warm || warm->status() != 200) std::abort();
    (void)warm->ReadAll();
  }
  ~Rig() { runner->Stop(); }
};

Rig& rig() {
  static Rig* r = new Rig();
  return *r;
}

// One streamed answer: its time to the last piece, with the gaps between arriving pieces.
void stream(benchmark::State& state, const std::string& base) {
  base::http::Client http;
  const std::string body = chatBody();
  std::vector<double> gaps;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto resp = http.Post(base::Background(), base + "/v1/chat/completions", "application/json", body);
    if (!resp || resp->status() != 200) {
      state.SkipWithError("the chat failed");
      return;
    }
    auto last = start;
    char buf[8192];
    bool first = true;
    for (;;) {
      auto n = resp->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      const auto now = std::chrono::steady_clock::now();
      if (!first) gaps.push_back(std::chrono::duration<double, std::micro>(now - last).count());
      first = false;
      last = now;
    }
    state.SetIterationTime(std::chrono::duration<double>(last - start).count());
  }
  std::sort(gaps.begin(), gaps.end());
  state.counters["median_gap_us"] = gaps.empty() ? 0 : gaps[gaps.size() / 2];
}

void BM_Direct(benchmark::State& state) { stream(state, rig().direct.url); }
void BM_ThroughRoute(benchmark::State& state) { stream(state, rig().route); }

BENCHMARK(BM_Direct)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ThroughRoute)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

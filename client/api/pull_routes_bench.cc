// The cost of a pull: one 1 GiB GGUF file, served by the model hosts' stand-in over TLS,
// pulled through "POST /api/pull" (listing, the fetcher's ".part" file, its digest check,
// the record) against `curl -L -o` followed by `sha256sum` on the same file from the same
// stand-in, side by side in one run. The stand-in answers LFS files with a redirect, so curl
// must follow it and the run checks it wrote the whole file: else it times a 302. Both report bytes per second; the file is made at
// start in a temporary folder.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   ninja -C build-bench pull_routes_bench hub_standin
//   build-bench/client/api/pull_routes_bench --benchmark_repetitions=3
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <random>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "base/proc.h"
#include "client/api/ollama_routes.h"
#include "client/models/pulled.h"
#include "client/platform/failover.h"
#include "client/pull/endpoints.h"
#include "testing/bench_rig/bench_rig.h"
#include "testing/standin/child.h"
#include "testing/test_model/real_llama.h"

namespace {

constexpr int64_t kSize = int64_t(1) << 30;
const std::string kName = "hf.co/bench/big-gguf:q8_0";

// The tiny model's bytes, then pseudo-random bytes up to 1 GiB: a GGUF file the library
// lists, whose tail no compression or cache trick can shorten.
bool makeBigModel(const std::string& path) {
  auto head = base::fs::ReadFile(TEST_MODEL);
  if (!head) return false;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  std::fwrite(head->data(), 1, head->size(), f);
  std::mt19937_64 rng(1);
  std::vector<uint64_t> block((1 << 20) / 8);
  for (int64_t left = kSize - int64_t(head->size()); left > 0;) {
    for (uint64_t& v : block) v = rng();
    const size_t n = size_t(std::min<int64_t>(left, int64_t(block.size() * 8)));
    std::fwrite(block.data(), 1, n, f);
    left -= int64_t(n);
  }
  return std::fclose(f) == 0;
}

struct Rig {
  base::fs::TempDir tmp;
  standin::Child hub;
  std::string hubURL, caFile;
  std::unique_ptr<client::Store> store;
  std::shared_ptr<client::LocalRunner> runner = std::make_shared<client::LocalRunner>();
  std::unique_ptr<client::Router> router;
  std::unique_ptr<client::PresetStore> presets;
  std::unique_ptr<base::http::Server> http;
  std::string route;

  Rig() {
    if (!makeBigModel(tmp.Path("big.gguf"))) std::abort();
    caFile = tmp.Path("hub-ca.pem");
    auto h = standin::Start(HUB_STANDIN, {"-tls", "-ca-out", caFile});
    if (!h) std::abort();
    hub = std::move(*h);
    hubURL = "https://127.0.0.1:" + std::to_string(hub.port);
    base::http::TLSClientConfig tls;
    tls.rootsPEM = base::fs::ReadFile(caFile).value_or("");
    client::pullEndpoints& e = client::endpointsForPulls();
    e.hfBases = {hubURL, hubURL};
    e.client.tls = tls;
    base::http::Client steer(e.client);
    auto listed = steer.Post(base::Background(), hubURL + "/standin/hf", "application/json",
                             nlohmann::json{{"repo", "Bench/Big-GGUF"},
                                            {"files", {{{"path", "big-Q8_0.gguf"}, {"file", tmp.Path("big.gguf")}}}}}
                                 .dump());
    if (!listed || listed->status() != 200) std::abort();

    auto s = client::OpenStore(tmp.Path("data"), "https://gateway.invalid");
    if (!s) std::abort();
    store = std::move(*s);
    runner->Dir = tmp.Path("data");
    runner->OllamaDir = tmp.Path("none");
    router = std::make_unique<client::Router>(
        *store, std::make_shared<client::Platform>("https://gateway.invalid", client::DefaultTransport()), runner);
    presets = std::make_unique<client::PresetStore>(tmp.Path("presets.json"));
    base::http::Mux mux;
    client::registerOllamaRoutes(*router, *presets, "bench", mux);
    http = std::make_unique<base::http::Server>(
        [mux](base::http::ResponseWriter& w, base::http::Request& r) { mux.ServeHTTP(w, r); });
    if (!http->Listen("127.0.0.1:0")) std::abort();
    route = "http://127.0.0.1:" + std::to_string(http->port());
  }
};

Rig& rig() {
  static Rig& r = benchrig::Keep(new Rig());
  return r;
}

void BM_PullRoute(benchmark::State& state) {
  Rig& r = rig();
  base::http::Client http;
  const std::string file = client::pulledFile(r.runner->Dir, kName, ".gguf");
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(file.c_str());  // each round downloads the whole file again
    state.ResumeTiming();
    auto resp = http.Post(base::Background(), r.route + "/api/pull", "application/json",
                          R"({"model":"hf.co/Bench/Big-GGUF","stream":false})");
    if (!resp || resp->status() != 200) {
      const std::string why = resp ? resp->ReadAll(1 << 16).value_or("") : resp.error().message();
      state.SkipWithError(why.c_str());
      return;
    }
    (void)resp->ReadAll(1 << 16);
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_CurlThenSha256sum(benchmark::State& state) {
  Rig& r = rig();
  const std::string out = r.tmp.Path("curl.gguf");
  const std::string script = "curl -sSfL --cacert '" + r.caFile + "' -o '" + out + "' '" + r.hubURL +
                             "/Bench/Big-GGUF/resolve/main/big-Q8_0.gguf' && sha256sum '" + out + "' >/dev/null";
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(out.c_str());
    state.ResumeTiming();
    auto run = base::proc::Run(base::Background(), {.path = "/bin/sh", .args = {"-c", script}, .output = base::proc::Output::kCombined});
    if (!run.ok()) {
      state.SkipWithError(run.output.c_str());
      return;
    }
    state.PauseTiming();
    struct stat st{};
    const bool whole = ::stat(out.c_str(), &st) == 0 && static_cast<int64_t>(st.st_size) == kSize;
    state.ResumeTiming();
    if (!whole) {
      state.SkipWithError("curl did not write the whole file");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kSize);
}

BENCHMARK(BM_CurlThenSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_PullRoute)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

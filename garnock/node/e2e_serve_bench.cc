// The node's cost of one encrypted request, and the memory of the replay table.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON
//   ninja -C build-bench e2e_serve_bench
//   build-bench/garnock/node/e2e_serve_bench
//
// BM_ServeEnvelope takes a sealed request through the metering proxy's end-to-end road
// (replay check, opening, the engine call over loopback to an engine in this process,
// sealing the answer, the trailer) for each KEM, with a small answer and with 1 MiB
// sealed in 16 KiB frames; the sender's sealing is outside the timing. BM_PlainEngineCall
// is the same engine call without any of it, the floor under both. BM_ReplayTableMemory
// fills a table with its cap of IDs and reports the heap it took per ID and in all.
#include <malloc.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/crypto/ed25519.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json.h"
#include "e2e/keys.h"
#include "e2e/test_sender.h"
#include "garnock/node/e2e_endpoint.h"
#include "garnock/node/metering_proxy.h"

namespace garnock {
namespace {

constexpr std::string_view kPath = "/v1/chat/completions";
const std::string kRequest = R"({"model":"m","messages":[{"role":"user","content":"hello there"}]})";

// An engine in this process that answers every request with `answerBytes` of JSON text.
struct Engine {
  explicit Engine(size_t answerBytes)
      : answer(R"({"usage":{"prompt_tokens":5,"completion_tokens":7},"pad":")" +
               std::string(answerBytes > 80 ? answerBytes - 80 : 0, 'a') + "\"}") {
    if (!srv.Listen("127.0.0.1:0")) std::abort();
  }
  ~Engine() { (void)srv.Shutdown(base::kSecond); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(srv.port()); }
  std::string answer;
  base::http::Server srv{[this](base::http::ResponseWriter& w, base::http::Request& r) {
    (void)r.ReadBody(1 << 20);
    (void)w.Write(answer);
  }};
};

void BM_ServeEnvelope(benchmark::State& state) {
  const auto kem = uint16_t(state.range(0));
  Engine engine(size_t(state.range(1)));
  auto key = *e2e::GenerateKey(kem);
  auto endpoint = std::make_shared<E2EEndpoint>();
  endpoint->SetKey(key.priv, "att", base::SystemClock().Now() + base::kHour);
  auto proxy = *MeteringProxy::New(engine.url(), base::crypto::Ed25519GenerateKey(), "e", "");
  proxy->setE2E(endpoint);
  int64_t sent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = e2e::SealForTest(key.pub, 2, "att", "m", kPath, kRequest);
    auto r = base::http::NewRequest("POST", "/v1/e2e", base::json::Canonical(s->envelope.ToJSON()));
    r->header().Set("X-Duvra-Model", "m");
    r->header().Set("X-Duvra-Path", std::string(kPath));
    base::http::ResponseRecorder w(r.get());
    state.ResumeTiming();
    proxy->ServeHTTP(w, *r);
    if (w.status() != 200 || w.trailer().Get("X-Duvra-Usage") != "5,7") state.SkipWithError("not served");
    sent += int64_t(engine.answer.size());
  }
  state.SetBytesProcessed(sent);
  state.SetLabel(kem == 0x20 ? "X25519" : "X-Wing");
}
BENCHMARK(BM_ServeEnvelope)
    ->ArgNames({"kem", "answer"})
    ->Args({0x20, 100})
    ->Args({0x647a, 100})
    ->Args({0x20, 1 << 20})
    ->Args({0x647a, 1 << 20})
    ->UseRealTime();

void BM_PlainEngineCall(benchmark::State& state) {
  Engine engine(size_t(state.range(0)));
  base::http::Client client;
  int64_t got = 0;
  for (auto _ : state) {
    auto resp = client.Post(base::Context(), engine.url() + std::string(kPath), "application/json", kRequest);
    auto body = resp->ReadAll();
    got += int64_t(body->size());
  }
  state.SetBytesProcessed(got);
}
BENCHMARK(BM_PlainEngineCall)->ArgName("answer")->Arg(100)->Arg(1 << 20)->UseRealTime();

// Heap in use, including the large blocks malloc maps on their own.
size_t heapInUse() {
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

void BM_ReplayTableMemory(benchmark::State& state) {
  auto key = *e2e::GenerateKey(0x20);
  E2EKey entry{key.priv, "att", base::SystemClock().Now() + base::kHour, base::Time()};
  for (auto _ : state) {
    malloc_trim(0);
    const size_t before = heapInUse();
    {
      E2EEndpoint table;
      for (size_t i = 0; i < kReplayCap; ++i) {
        char id[33];
        std::snprintf(id, sizeof id, "%016zx%016zx", i * 0x9e3779b97f4a7c15ULL, i);
        if (table.firstUse(id, entry) != FirstUse::kFirst) state.SkipWithError("not recorded");
      }
      const double used = double(heapInUse() - before);
      state.counters["bytes_per_id"] = used / double(kReplayCap);
      state.counters["MB_at_cap"] = used / 1e6;
    }
  }
}
BENCHMARK(BM_ReplayTableMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace garnock

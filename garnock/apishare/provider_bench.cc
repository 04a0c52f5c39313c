// A 64 MiB streamed upstream answer relayed by `garnock api-share` (the built program) into
// the gateway stand-in, beside the same answer fetched from the upstream directly, in one
// run; with the provider's resident memory when it started and at its peak, which stays
// flat because the answer streams through and is never collected.
//
//   cmake -B build -DTEMBRA_BENCH=ON && ninja -C build provider_bench garnock
//   build/garnock/apishare/provider_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/http/client.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "base/json_loose.h"
#include "base/proc.h"
#include "testing/gateway/gateway.h"

namespace {

using nlohmann::json;

constexpr int64_t kAnswer = int64_t(64) << 20;
constexpr size_t kEvent = 64 << 10;

// An upstream whose chat route streams kAnswer bytes of events.
base::http::Handler bigStream() {
  return [](base::http::ResponseWriter& w, base::http::Request& r) {
    (void)r.ReadBody(1 << 20);
    const std::string event = "data: " + std::string(kEvent - 8, 'x') + "\n\n";
    w.header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    for (int64_t sent = 0; sent < kAnswer; sent += int64_t(event.size())) {
      if (!w.Write(event) || !w.Flush()) return;
    }
  };
}

// The resident memory of a process in MiB: "VmRSS" now or "VmHWM" at its peak.
double memoryMiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024;
  }
  return 0;
}

// The processor time a process has used, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i >= 14) ticks += std::stod(f);
  }
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

struct fixture {
  fixture() : upstream(bigStream()), gatewaySrv(gateway.handler()) {
    if (!upstream.Listen("127.0.0.1:0") || !gatewaySrv.Listen("127.0.0.1:0")) std::abort();
    upstreamURL = "http://127.0.0.1:" + std::to_string(upstream.port()) + "/v1";
    gatewayURL = "http://127.0.0.1:" + std::to_string(gatewaySrv.port());
    (void)base::fs::WriteAtomic(dir.Path("k"), "sk-account\n");
    (void)base::fs::WriteAtomic(dir.Path("u"), "sk-upstream\n");
    auto p = base::proc::Start({.path = GARNOCK_PATH,
                                .args = {"api-share", "-gateway", gatewayURL, "-api-key-file", dir.Path("k"),
                                         "-upstream", upstreamURL, "-upstream-key-file", dir.Path("u"), "-model",
                                         "chat=big:2"},
                                .output = base::proc::Output::kNull});
    if (!p) std::abort();
    provider = std::move(*p);
    get("/standin/apishare/replies?polls=1");
    startMiB = memoryMiB(provider->pid(), "VmRSS");
  }
  json get(const std::string& path) {
    auto resp = http.Get(base::Background(), gatewayURL + path);
    return resp ? base::json::ParseLoose(resp->ReadAll().value_or("")) : json();
  }
  // Hands the provider one streamed offer and waits until the gateway has all of it.
  int64_t relayOnce() {
    const std::string id = "b" + std::to_string(++offers);
    json offer{{"id", id},
               {"path", "/v1/chat/completions"},
               {"stream", true},
               {"body", {{"model", "chat"}, {"stream", true}, {"messages", json::array()}}}};
    (void)http.Post(base::Background(), gatewayURL + "/standin/apishare/offer", "application/json", offer.dump());
    json seen = get("/standin/apishare/replies?replies=" + std::to_string(offers));
    for (const json& r : seen["replies"]) {
      if (r["id"] == id) return r["bytes"].get<int64_t>();
    }
    return 0;
  }

  base::fs::TempDir dir;
  base::http::Server upstream;
  standin::gateway::Gateway gateway;
  base::http::Server gatewaySrv;
  std::string upstreamURL, gatewayURL;
  base::http::Client http;
  std::unique_ptr<base::proc::Process> provider;
  double startMiB = 0;
  int offers = 0;
};

fixture& shared() {
  static fixture f;  // its end stops the provider
  return f;
}

void BM_RelayedByAPIShare(benchmark::State& state) {
  fixture& fx = shared();
  const double cpu = cpuSeconds(fx.provider->pid());
  for (auto _ : state) {
    if (fx.relayOnce() != kAnswer) state.SkipWithError("the gateway did not get the whole answer");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kAnswer);
  state.counters["provider_cpu_s"] = (cpuSeconds(fx.provider->pid()) - cpu) / double(state.iterations());
  state.counters["provider_start_MiB"] = fx.startMiB;
  state.counters["provider_peak_MiB"] = memoryMiB(fx.provider->pid(), "VmHWM");
}

void BM_FetchedDirectly(benchmark::State& state) {
  fixture& fx = shared();
  std::vector<char> buf(64 << 10);
  for (auto _ : state) {
    base::http::ClientRequest req;
    req.method = "POST";
    req.url = fx.upstreamURL + "/chat/completions";
    req.body = R"({"model":"big","stream":true,"messages":[]})";
    auto resp = fx.http.Do(base::Background(), std::move(req));
    int64_t got = 0;
    while (resp) {
      auto n = resp->Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      got += int64_t(*n);
    }
    if (got != kAnswer) state.SkipWithError("short answer");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kAnswer);
}

// The upload leg alone: the same bytes streamed by this process into the gateway's reply
// route, as the provider sends them (chunked, from a reader).
void BM_UploadedDirectly(benchmark::State& state) {
  fixture& fx = shared();
  const std::string event = "data: " + std::string(kEvent - 8, 'x') + "\n\n";
  for (auto _ : state) {
    int64_t sent = 0;
    base::http::ClientRequest req;
    req.method = "POST";
    req.url = fx.gatewayURL + "/v1/apishare/reply/u" + std::to_string(++fx.offers);
    req.header.Set("Content-Type", "text/event-stream");
    req.bodyReader = [&](char* buf, size_t n) -> base::Result<size_t> {
      const size_t k = std::min<int64_t>(int64_t(n), kAnswer - sent);
      std::memset(buf, 'x', k);
      sent += int64_t(k);
      return k;
    };
    auto resp = fx.http.Do(base::Background(), std::move(req));
    if (!resp || resp->status() != 204) state.SkipWithError("the upload failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kAnswer);
}

BENCHMARK(BM_RelayedByAPIShare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_FetchedDirectly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_UploadedDirectly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

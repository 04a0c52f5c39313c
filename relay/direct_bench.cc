// Small requests and 1 MiB answers over the direct path's HTTP/3 (QUIC on our UDP socket)
// beside the same requests to the node's TCP TLS server, one connection each, in one run:
// items_per_second is requests per second, bytes_per_second the answers' throughput.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   ninja -C build-bench direct_bench && build-bench/relay/direct_bench
#include <benchmark/benchmark.h>

#include <thread>

#include "base/http/client.h"
#include "base/http/server.h"
#include "relay/direct.h"
#include "relay/relay_testing.h"
#include "testing/bench_rig/bench_rig.h"

namespace relay {
namespace {

const std::string kSmall = R"({"object":"list","data":[]})";
const std::string kMiB(1 << 20, 'x');

// Any path but "/mib" gets the small answer, so "/small" needs no case of its own.
void handler(base::http::ResponseWriter& w, base::http::Request& r) {
  w.header().Set("Content-Type", "application/json");
  (void)w.Write(r.path() == "/mib" ? kMiB : kSmall);
}

// Both servers run the same handler with the same node identity. Members are built in the order
// they stand: `certs` comes first because the servers take the identity from it, and the `h3`
// thread must follow `direct` and `serving`, which it uses at once.
struct Servers {
  testing::Certs certs;
  std::shared_ptr<pki::Identity> gateway = certs.identity("gateway");
  std::unique_ptr<Direct> direct = std::move(*NewDirect(certs.node, 0));
  std::pair<base::Context, base::CancelFunc> serving = base::WithCancel(base::Background());
  std::thread h3{[this] { (void)direct->ServeHTTP3(serving.first, handler); }};
  base::http::Server tcp{handler, [this] {
                           base::http::ServerOptions o;
                           o.tls = certs.node->ServerConfig(base::http::ClientAuth::Require);
                           return o;
                         }()};
  Servers() {
    if (!tcp.Listen("127.0.0.1:0")) abort();
  }
  ~Servers() {
    // Ends ServeHTTP3 so that the join can return; destroying a thread that is still joinable
    // would terminate the program.
    serving.second();
    h3.join();
  }
};

// One set of servers for all the benchmarks, built on first use. Both callers ask for it before
// their timing loop, so issuing certificates and starting up are not measured.
Servers& servers() {
  static Servers& s = benchrig::Keep(new Servers());
  return s;
}

// Dials before the loop, so the handshake is not timed and each iteration is one request on the
// open connection.
void overHTTP3(benchmark::State& state, const std::string& path, size_t size) {
  quic::ClientOptions o;
  o.certificate = quic::CertKey{servers().gateway->Cert()->tls->chain(), servers().gateway->Key()};
  std::unique_ptr<quic::Client> c;
  // The server thread may still be starting on the first run.
  for (int i = 0; i < 50 && !c; i++) {
    auto d = quic::Client::Dial("127.0.0.1:" + std::to_string(servers().direct->LocalPort()), o);
    if (d) c = std::move(*d);
  }
  if (!c) return state.SkipWithError("no HTTP/3 connection");
  for (auto _ : state) {
    auto r = c->Do("GET", path, {}, "");
    if (!r) return state.SkipWithError(r.error().message().c_str());
    // An error answer or a cut one would otherwise count as a fast request.
    if (r->body.size() != size) {
      std::string why = "request " + std::to_string(state.iterations()) + " answer " + std::to_string(r->status) + " of " + std::to_string(r->body.size()) + " bytes";
      return state.SkipWithError(why.c_str());
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  // Counts the bodies alone: 10 iterations of "/mib" make 10,485,760 bytes, without headers or
  // encryption overhead.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void overTCP(benchmark::State& state, const std::string& path, size_t size) {
  base::http::ClientOptions o;
  o.tls = servers().gateway->ClientConfig(pki::ExpectRole("node"));
  o.timeout = base::kSecond * 30;
  base::http::Client c(o);
  const std::string url = "https://127.0.0.1:" + std::to_string(servers().tcp.port()) + path;
  for (auto _ : state) {
    auto r = c.Get(base::Background(), url);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    // Read in full inside the loop, so the body's transfer is part of the time measured.
    auto body = r->ReadAll();
    if (!body || body->size() != size) return state.SkipWithError("short answer");
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void BM_SmallHTTP3(benchmark::State& s) { overHTTP3(s, "/small", kSmall.size()); }
void BM_SmallTCPTLS(benchmark::State& s) { overTCP(s, "/small", kSmall.size()); }
void BM_MiBHTTP3(benchmark::State& s) { overHTTP3(s, "/mib", kMiB.size()); }
void BM_MiBTCPTLS(benchmark::State& s) { overTCP(s, "/mib", kMiB.size()); }
// Measured in wall time, because part of the work happens on server threads, which the benchmark
// thread's CPU time would leave out.
BENCHMARK(BM_SmallHTTP3)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SmallTCPTLS)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_MiBHTTP3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MiBTCPTLS)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace relay

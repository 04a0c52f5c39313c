// Small requests and 1 MiB answers from the node's HTTPS server through the relay stand-in
// (gateway TCP → relay → the node's offer → splice → server) and the same directly over
// TLS, one pooled connection each, in one run: the difference per request is what the
// relay path adds, items_per_second the requests and bytes_per_second the answers'
// throughput of each path.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   ninja -C build-bench relay_bench relay_standin && build-bench/relay/relay_bench
#include <signal.h>

#include <cstdlib>

#include <benchmark/benchmark.h>

#include "base/http/client.h"
#include "base/http/dial.h"
#include "base/http/server.h"
#include "relay/listener.h"
#include "relay/relay_testing.h"
#include "testing/bench_rig/bench_rig.h"

namespace relay {
namespace {

const std::string kSmall = R"({"object":"list","data":[]})";
const std::string kMiB(1 << 20, 'x');

struct Paths;
Paths& paths();

struct Paths {
  testing::Certs certs;
  testing::Relay relay{certs, ""};
  std::shared_ptr<pki::Identity> gateway = certs.identity("gateway");
  base::http::Server direct{handler(), options()};
  base::http::Server relayed{handler(), options()};
  Paths() {
    if (!direct.Listen("127.0.0.1:0")) abort();
    auto l = ListenVia(base::Background(), certs.node, std::make_shared<Fixed>(relay.addr()), 4, nullptr);
    if (!relayed.Serve(l)) abort();
  }
  static base::http::Handler handler() {
    return [](base::http::ResponseWriter& w, base::http::Request& r) { (void)w.Write(r.path() == "/mib" ? kMiB : kSmall); };
  }
  base::http::ServerOptions options() {
    base::http::ServerOptions o;
    o.tls = certs.node->ServerConfig(base::http::ClientAuth::Require);
    return o;
  }
  std::unique_ptr<base::http::Client> client(bool viaRelay) {
    base::http::ClientOptions o;
    o.tls = gateway->ClientConfig(pki::ExpectRole("node"));
    o.timeout = base::kSecond * 30;
    if (viaRelay) {
      // DialTCP's socket, not one connected with a blocking connect: this libcurl (7.88)
      // calls connect() on the hook's socket even when told it is connected, which only a
      // non-blocking connect not yet finished by a second call survives (else EISCONN).
      o.dial = [this](const base::Context& ctx, std::string_view, std::string_view) -> base::Result<int> {
        return base::http::DialTCP(ctx, "127.0.0.1:" + std::to_string(relay.gatewayPort), base::kSecond * 10, {});
      };
    }
    return std::make_unique<base::http::Client>(o);
  }
};

Paths& paths() {
  static Paths& p = benchrig::Keep(new Paths());
  return p;
}

void fetch(benchmark::State& state, bool viaRelay, const std::string& path, size_t size) {
  auto client = paths().client(viaRelay);
  // Through the relay the dial hook decides where connections go, so the name is never
  // looked up (as with the node endpoints gateways call).
  const std::string url = (viaRelay ? "https://node.relay" : "https://127.0.0.1:" + std::to_string(paths().direct.port())) + path;
  for (auto _ : state) {
    auto r = client->Get(base::Background(), url);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    auto body = r->ReadAll();
    if (!body || body->size() != size) return state.SkipWithError("short answer");
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void BM_SmallDirectTLS(benchmark::State& state) { fetch(state, false, "/small", kSmall.size()); }
void BM_SmallThroughRelay(benchmark::State& state) { fetch(state, true, "/small", kSmall.size()); }
void BM_DirectTLS(benchmark::State& state) { fetch(state, false, "/mib", kMiB.size()); }
void BM_ThroughRelay(benchmark::State& state) { fetch(state, true, "/mib", kMiB.size()); }
BENCHMARK(BM_SmallDirectTLS)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SmallThroughRelay)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DirectTLS)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThroughRelay)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace relay

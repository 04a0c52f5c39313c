// Full TLS 1.3 handshakes per second with X25519 alone and with X25519MLKEM768, side by
// side. Client and server run on one thread over a socket pair, so a figure is the cost of
// both ends together (an Ed25519 server certificate, no client certificate, no resumption).
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON
//   ninja -C build-bench post_quantum_tls_bench && build-bench/base/crypto/post_quantum_tls_bench
#include <benchmark/benchmark.h>

#include "base/crypto/post_quantum_tls.h"
#include "base/crypto/tls_test_support.h"
#include "base/crypto/x25519mlkem768.h"

namespace base::crypto {
namespace {

void BM_Handshake(benchmark::State& state, const char* group) {
  if (auto r = EnablePostQuantumTLS(); !r) return state.SkipWithError(r.error().message().c_str());
  auto server = tlstest::ServerContext(group);
  auto client = tlstest::ClientContext(group);
  if (!server || !client) return state.SkipWithError("contexts");
  for (auto _ : state) {
    auto r = tlstest::Handshake(client->get(), server->get());
    if (!r) return state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("handshakes");
}

BENCHMARK_CAPTURE(BM_Handshake, X25519, "X25519")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Handshake, X25519MLKEM768, "X25519MLKEM768")->Unit(benchmark::kMicrosecond);

// Where the hybrid's extra time goes: the three operations it adds to a handshake.
void BM_HybridClientKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(X25519MLKEM768GenerateKey());
}
void BM_HybridServerEncapsulate(benchmark::State& state) {
  X25519MLKEM768Keys client = X25519MLKEM768GenerateKey();
  for (auto _ : state) benchmark::DoNotOptimize(X25519MLKEM768Encapsulate(client.share));
}
void BM_HybridClientDecapsulate(benchmark::State& state) {
  X25519MLKEM768Keys client = X25519MLKEM768GenerateKey();
  auto server = X25519MLKEM768Encapsulate(client.share);
  for (auto _ : state) benchmark::DoNotOptimize(X25519MLKEM768Decapsulate(client, server->ciphertext));
}
BENCHMARK(BM_HybridClientKey)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HybridServerEncapsulate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HybridClientDecapsulate)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace base::crypto

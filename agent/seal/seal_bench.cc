// Sealing and opening 64 KiB: the hybrid envelope of the work memory beside the project's
// HPKE X-Wing seal of the same bytes (one single-shot context each way), and the P-256
// envelope.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON
//   ninja -C build-bench seal_bench && build-bench/agent/seal/seal_bench
#include <benchmark/benchmark.h>

#include "agent/seal/pqc_envelope.h"
#include "agent/seal/seal.h"
#include "base/crypto/hash.h"
#include "base/crypto/hpke.h"

namespace agent {
namespace {

namespace crypto = base::crypto;

// Random bytes made once at start-up and shared by all the benchmarks, so each of them handles the
// same 65,536-byte text.
const std::string kText = crypto::RandomBytes(64 * 1024);
const std::string kAAD = "tembra-memo-audio";
const crypto::HPKESuite kXWing{crypto::kHPKEKEMXWing, crypto::kHPKEKDFSHA256, crypto::kHPKEAEADAES256GCM};

// Counts plaintext only, leaving out associated data and envelope overhead: 1,000 iterations
// report 65,536,000 bytes.
void done(benchmark::State& state) { state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kText.size())); }

// The recipient's key is made outside the loop, while the encapsulation, the ephemeral key and the
// derivation are inside `SealPQ` and so are timed.
void BM_SealPQ(benchmark::State& state) {
  auto key = GenerateHybridPQKey();
  const std::string pub = key->PublicBytes();
  for (auto _ : state) benchmark::DoNotOptimize(SealPQ(pub, kText, kAAD));
  done(state);
}

void BM_OpenPQ(benchmark::State& state) {
  auto key = GenerateHybridPQKey();
  const std::string env = *SealPQ(key->PublicBytes(), kText, kAAD);
  for (auto _ : state) benchmark::DoNotOptimize(key->OpenPQ(env, kAAD));
  done(state);
}

void BM_HPKEXWingSeal(benchmark::State& state) {
  auto keys = crypto::HPKEKEMFor(crypto::kHPKEKEMXWing)->GenerateKeyPair();
  for (auto _ : state) {
    // The sender context is set up within the timed loop because `SealPQ` also does its key
    // exchange on each call; reusing one context would time little but the cipher.
    auto s = crypto::HPKESetupBaseSender(kXWing, keys.publicKey, "");
    benchmark::DoNotOptimize(s->context.Seal(kAAD, kText));
  }
  done(state);
}

void BM_HPKEXWingOpen(benchmark::State& state) {
  auto keys = crypto::HPKEKEMFor(crypto::kHPKEKEMXWing)->GenerateKeyPair();
  auto s = crypto::HPKESetupBaseSender(kXWing, keys.publicKey, "");
  const std::string ct = *s->context.Seal(kAAD, kText);
  for (auto _ : state) {
    // A new receiver is needed each time: HPKE derives its nonce from a message counter, so a
    // second `Open` on the same context would expect message 1 and refuse this ciphertext, sealed
    // as message 0.
    auto r = crypto::HPKESetupBaseReceiver(kXWing, s->enc, keys.privateKey, "");
    benchmark::DoNotOptimize(r->Open(kAAD, ct));
  }
  done(state);
}

void BM_SealV1(benchmark::State& state) {
  auto key = NewSealKey();
  for (auto _ : state) benchmark::DoNotOptimize(Seal(key->Public(), kText, kAAD));
  done(state);
}

void BM_OpenV1(benchmark::State& state) {
  auto key = NewSealKey();
  const std::string env = *Seal(key->Public(), kText, kAAD);
  for (auto _ : state) benchmark::DoNotOptimize(key->Open(env, kAAD));
  done(state);
}

// Registered in pairs, the hybrid envelope next to X-Wing for each direction, so the figures to
// compare are printed together.
BENCHMARK(BM_SealPQ)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HPKEXWingSeal)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenPQ)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HPKEXWingOpen)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SealV1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenV1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace agent

// Throughput of sealed answers and the cost of opening one envelope.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON && ninja -C build-bench e2e_bench
//   build-bench/e2e/e2e_bench
//
// The answer benchmarks seal and read 1 MiB in 16 KiB frames, as the node streams an
// engine's answer; the raw EVP benchmark beside them is OpenSSL's own AES-GCM on the same
// 16 KiB pieces, the ceiling for the framing. The envelope benchmarks take one small
// request through the node's side (KEM decapsulation, key schedule, opening, answer keys)
// and the sender's side, for each KEM.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include "base/crypto/hpke.h"
#include "base/crypto/mlkem768.h"
#include "e2e/keys.h"
#include "e2e/response.h"
#include "e2e/test_sender.h"

namespace e2e {
namespace {

constexpr size_t kAnswer = 1 << 20;
constexpr size_t kPiece = 16384;

ResponseKeys keysOf(int version) {
  return ResponseKeys{*base::crypto::AESGCM::New(std::string(version == 1 ? 16 : 32, 'k')), "base-nonce-1"};
}

std::string sealAnswer(int version, const std::string& answer) {
  ResponseSealer sealer(keysOf(version));
  std::string out;
  for (size_t at = 0; at < answer.size(); at += kPiece) out += *sealer.Seal(answer.substr(at, kPiece), false);
  out += *sealer.Seal("", true);
  return out;
}

void BM_SealAnswer(benchmark::State& state) {
  int version = int(state.range(0));
  std::string answer(kAnswer, 'a');
  for (auto _ : state) {
    ResponseSealer sealer(keysOf(version));
    size_t sent = 0;
    for (size_t at = 0; at < answer.size(); at += kPiece) {
      auto frame = sealer.Seal(std::string_view(answer).substr(at, kPiece), false);
      sent += frame->size();
    }
    sent += sealer.Seal("", true)->size();
    benchmark::DoNotOptimize(sent);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kAnswer));
}
BENCHMARK(BM_SealAnswer)->ArgName("v")->Arg(1)->Arg(2);

void BM_ReadAnswer(benchmark::State& state) {
  int version = int(state.range(0));
  std::string stream = sealAnswer(version, std::string(kAnswer, 'a'));
  for (auto _ : state) {
    ResponseReader reader(keysOf(version));
    size_t got = 0;
    // Fed in the pieces a network read would give.
    for (size_t at = 0; at < stream.size(); at += kPiece) got += reader.Feed(std::string_view(stream).substr(at, kPiece))->size();
    if (!reader.Finish() || got != kAnswer) state.SkipWithError("broken answer");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kAnswer));
}
BENCHMARK(BM_ReadAnswer)->ArgName("v")->Arg(1)->Arg(2);

// OpenSSL's AES-GCM through EVP on the same pieces, with nothing around it.
void BM_OpenSSLAESGCM(benchmark::State& state) {
  int version = int(state.range(0));
  std::string key(version == 1 ? 16 : 32, 'k');
  unsigned char iv[12] = {};
  std::string in(kPiece, 'a');
  std::string out(kPiece + 16, '\0');
  auto* outp = reinterpret_cast<unsigned char*>(out.data());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, version == 1 ? EVP_aes_128_gcm() : EVP_aes_256_gcm(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()), nullptr);
  for (auto _ : state) {
    for (size_t at = 0; at < kAnswer; at += kPiece) {
      int n = 0;
      iv[11] = uint8_t(at / kPiece);
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
      EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>("\0"), 1);
      EVP_EncryptUpdate(ctx, outp, &n, reinterpret_cast<const unsigned char*>(in.data()), int(kPiece));
      EVP_EncryptFinal_ex(ctx, outp + n, &n);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, outp + kPiece);
    }
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kAnswer));
}
BENCHMARK(BM_OpenSSLAESGCM)->ArgName("v")->Arg(1)->Arg(2);

constexpr std::string_view kModel = "qwen3-8b";
constexpr std::string_view kPath = "/v1/chat/completions";
const std::string kRequest(1024, ' ');  // the page pads requests to at least 1 KiB

// The node's side of one envelope: everything OpenRequest does.
void BM_OpenEnvelope(benchmark::State& state) {
  auto k = *GenerateKey(uint16_t(state.range(0)));
  Envelope env = SealForTest(k.pub, 1, "ref", kModel, kPath, kRequest)->envelope;
  for (auto _ : state) {
    auto opened = k.priv.OpenRequest(kModel, kPath, env);
    if (!opened) state.SkipWithError("cannot open");
    benchmark::DoNotOptimize(opened->body.data());
  }
}
BENCHMARK(BM_OpenEnvelope)->ArgName("kem")->Arg(0x20)->Arg(0x647a)->Unit(benchmark::kMicrosecond);

// The sender's side: encapsulation, key schedule, sealing and the answer keys.
void BM_SealEnvelope(benchmark::State& state) {
  auto k = *GenerateKey(uint16_t(state.range(0)));
  for (auto _ : state) {
    auto sent = SealForTest(k.pub, 1, "ref", kModel, kPath, kRequest);
    if (!sent) state.SkipWithError("cannot seal");
    benchmark::DoNotOptimize(sent->envelope.CT.data());
  }
}
BENCHMARK(BM_SealEnvelope)->ArgName("kem")->Arg(0x20)->Arg(0x647a)->Unit(benchmark::kMicrosecond);

void BM_GenerateKey(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GenerateKey(uint16_t(state.range(0)))->pub.Key.data());
}
BENCHMARK(BM_GenerateKey)->ArgName("kem")->Arg(0x20)->Arg(0x647a)->Unit(benchmark::kMicrosecond);

// ML-KEM-768 alone, the part of X-Wing that is ours.
void BM_MLKEM768(benchmark::State& state) {
  auto keys = base::crypto::MLKEM768GenerateKey();
  auto sent = *base::crypto::MLKEM768Encapsulate(keys.encapsulationKey);
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0: benchmark::DoNotOptimize(base::crypto::MLKEM768GenerateKey().encapsulationKey.data()); break;
      case 1: benchmark::DoNotOptimize(base::crypto::MLKEM768Encapsulate(keys.encapsulationKey)->ciphertext.data()); break;
      case 2: benchmark::DoNotOptimize(base::crypto::MLKEM768Decapsulate(keys.decapsulationKey, sent.ciphertext)->data()); break;
    }
  }
  state.SetLabel(state.range(0) == 0 ? "keygen" : state.range(0) == 1 ? "encaps" : "decaps");
}
BENCHMARK(BM_MLKEM768)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace e2e

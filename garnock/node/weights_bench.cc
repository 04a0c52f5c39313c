// 1 GiB sealed model: the weights' open (one read of the sealed file, hashed and decrypted
// into the private copy, the copy's plaintext hashed) beside the decryption alone into
// /dev/null, from the same file in the same run.
//
//   cmake -B build-bench -DTEMBRA_BENCH=ON -DCMAKE_BUILD_TYPE=Release && ninja -C build-bench weights_bench
//   build-bench/garnock/node/weights_bench
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "artifact/manifest.h"
#include "artifact/sealed_file.h"
#include "base/fs.h"
#include "garnock/node/weights.h"
#include "pki/ca.h"

namespace garnock {
namespace {

constexpr size_t kSize = size_t(1) << 30;

struct fixture {
  fixture() {
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    ca = *pki::LoadOrCreateCA(tmp.Path("tls"));
    const std::string plain = tmp.Path("m.gguf");
    std::string data(kSize, '\0');
    for (size_t i = 0; i < kSize; ++i) data[i] = char((i * 2654435761u) >> 13);
    (void)base::fs::WriteAtomic(plain, data, 0644);
    data.clear();
    data.shrink_to_fit();
    sealed = tmp.Path("m.smf");
    auto in = artifact::File::Open(plain);
    auto out = artifact::File::Create(sealed, 0644, true);
    (void)artifact::Encrypt(out->writer(), in->reader(), dek);
    (void)out->Close();
    auto s = artifact::HashFile(sealed);
    m = {.Model = "m", .SHA256 = s->sha256, .Size = s->size, .Encrypted = true,
         .PlainSHA256 = artifact::HashFile(plain)->sha256};
    (void)base::fs::Remove(plain);
  }
  base::fs::TempDir tmp;
  std::shared_ptr<const pki::CA> ca;
  std::string dek = artifact::NewDEK();
  std::string sealed;
  artifact::Manifest m;
};

fixture& shared() {
  static fixture f;
  return f;
}

void BM_WeightsOpen(benchmark::State& state) {
  fixture& fx = shared();
  Assignment a{.Model = "m", .File = fx.sealed, .Manifest = *artifact::Sign(fx.m, *fx.ca)};
  for (auto _ : state) {
    auto w = newWeights(fx.ca->PEM, [&](const base::Context&) -> base::Result<std::string> { return fx.dek; }, a);
    auto r = (*w)->open(base::Background());
    if (!r) state.SkipWithError(r.error().message().c_str());
    // Removing the copy is the engine's later business, not part of opening.
    state.PauseTiming();
    (*w)->close();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void BM_DecryptToDevNull(benchmark::State& state) {
  fixture& fx = shared();
  for (auto _ : state) {
    auto in = artifact::File::Open(fx.sealed);
    auto out = artifact::File::Create("/dev/null", 0644, false);
    if (auto r = artifact::Decrypt(out->writer(), in->reader(), fx.dek); !r) {
      state.SkipWithError(r.error().message().c_str());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

BENCHMARK(BM_WeightsOpen)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DecryptToDevNull)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace garnock

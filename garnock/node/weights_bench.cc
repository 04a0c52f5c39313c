// 1 GiB sealed model: the weights' open (one read of the sealed file, hashed and decrypted
// into the private copy, the copy's plaintext hashed) beside the decryption alone into
// /dev/null and beside one SHA-256 of the sealed file, from the same file in the same run,
// taking turns.
//
//   cmake -B build-bench -DTEMBRA_BENCH=ON -DCMAKE_BUILD_TYPE=Release && ninja -C build-bench weights_bench
//   build-bench/garnock/node/weights_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>

#include "artifact/manifest.h"
#include "artifact/sealed_file.h"
#include "base/fs.h"
#include "garnock/node/weights.h"
#include "pki/ca.h"
#include "testing/bench_rounds/rounds.h"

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

// The open and the decryption take turns, eleven rounds of each, and the figure is the
// median of the rounds' own ratios: on a shared machine the load moves within seconds, so
// timing one side's iterations and then the other's mostly measured the load.
void BM_WeightsOpen_vs_Decrypt(benchmark::State& state) {
  fixture& fx = shared();
  Assignment a{.Model = "m", .File = fx.sealed, .Manifest = *artifact::Sign(fx.m, *fx.ca)};
  const auto open = [&] {
    auto w = newWeights(fx.ca->PEM, [&](const base::Context&) -> base::Result<std::string> { return fx.dek; }, a);
    bool ok = true;
    const double ms = benchrounds::msOf([&] { ok = w && (*w)->open(base::Background()).has_value(); });
    // Removing the copy is the engine's later business, not part of opening.
    if (w) (*w)->close();
    return ok ? ms : -1;
  };
  const auto decrypt = [&] {
    bool ok = true;
    const double ms = benchrounds::msOf([&] {
      auto in = artifact::File::Open(fx.sealed);
      auto out = artifact::File::Create("/dev/null", 0644, false);
      ok = in && out && artifact::Decrypt(out->writer(), in->reader(), fx.dek).has_value();
    });
    return ok ? ms : -1;
  };
  // The floor: one SHA-256 of the sealed file as it is read, which each of the open's two
  // digests is on its own thread.
  const auto hash = [&] {
    bool ok = true;
    const double ms = benchrounds::msOf([&] { ok = artifact::HashFile(fx.sealed).has_value(); });
    return ok ? ms : -1;
  };
  for (auto _ : state) {
    benchrounds::Rounds rounds(11);
    rounds.run({{"open_ms", open}, {"decrypt_ms", decrypt}, {"sha256_ms", hash}});
    const auto& o = rounds.values("open_ms");
    const auto& d = rounds.values("decrypt_ms");
    if (o.size() != d.size() || o.empty()) {
      state.SkipWithError("an open or a decryption failed");
      return;
    }
    const auto& h = rounds.values("sha256_ms");
    for (size_t i = 0; i < o.size(); i++) rounds.add("open_over_decrypt", o[i] / d[i]);
    for (size_t i = 0; i < std::min(o.size(), h.size()); i++) rounds.add("open_over_sha256", o[i] / h[i]);
    rounds.report(state);
  }
}
BENCHMARK(BM_WeightsOpen_vs_Decrypt)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace garnock

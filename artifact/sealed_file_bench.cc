// Throughput of sealing and opening model files, in memory, so the figure is the cipher and
// the chunk handling and not the disk.
//
//   cmake -S . -B build-bench -G Ninja -DTEMBRA_BENCH=ON
//   ninja -C build-bench sealed_file_bench
//   build-bench/artifact/sealed_file_bench
//
// BM_Encrypt and BM_Decrypt stream 64 MiB (16 chunks) through a reader that hands out a
// fixed buffer and a writer that drops what it gets; bytes_per_second is plaintext.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "artifact/sealed_file.h"

namespace artifact {
namespace {

constexpr size_t kModel = 64 << 20;

Reader fromString(const std::string& s, size_t& off) {
  return [&s, &off](char* buf, size_t n) -> base::Result<size_t> {
    size_t k = std::min(n, s.size() - off);
    std::copy_n(s.data() + off, k, buf);
    off += k;
    return k;
  };
}

void BM_Encrypt(benchmark::State& state) {
  const std::string plain(kModel, 'w'), key = NewDEK();
  Writer drop = [](std::string_view p) -> base::Result<void> {
    benchmark::DoNotOptimize(p.data());
    return base::Ok();
  };
  for (auto _ : state) {
    size_t off = 0;
    if (!Encrypt(drop, fromString(plain, off), key)) state.SkipWithError("encrypt failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kModel));
}
BENCHMARK(BM_Encrypt)->Unit(benchmark::kMillisecond);

void BM_Decrypt(benchmark::State& state) {
  const std::string key = NewDEK();
  std::string sealed;
  {
    const std::string plain(kModel, 'w');
    size_t off = 0;
    if (!Encrypt(
            [&](std::string_view p) -> base::Result<void> {
              sealed.append(p);
              return base::Ok();
            },
            fromString(plain, off), key)) {
      state.SkipWithError("encrypt failed");
      return;
    }
  }
  Writer drop = [](std::string_view p) -> base::Result<void> {
    benchmark::DoNotOptimize(p.data());
    return base::Ok();
  };
  for (auto _ : state) {
    size_t off = 0;
    if (!Decrypt(drop, fromString(sealed, off), key)) state.SkipWithError("decrypt failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kModel));
}
BENCHMARK(BM_Decrypt)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace artifact

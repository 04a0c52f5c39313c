// 1 GiB over loopback HTTPS: the fetcher's Ensure (download and verify) against the curl
// program followed by sha256sum, from the same server in the same run.
//
//   cmake -B build -DTEMBRA_BENCH=ON && ninja -C build model_fetcher_bench
//   build/garnock/node/models/model_fetcher_bench
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "base/fs.h"
#include "garnock/node/models/fetcher_testing.h"

namespace garnock {
namespace {

constexpr size_t kSize = size_t(1) << 30;

// The CA is also written to a file because curl takes a path, while the fetcher's client is given
// the PEM text.
struct fixture {
  fixture() : srv({.tls = true}) {
    data = patterned(kSize);
    sum = digestOf(data);
    srv.put("big", data);
    (void)base::fs::WriteAtomic(tmp.Path("ca.pem"), srv.caPEM(), 0644);
  }
  base::fs::TempDir tmp;
  standin::FileServer srv;
  std::string data, sum;
};

// Built on the first call, which both benchmarks make ahead of their timing loop, so generating
// and hashing the 1 GiB stays out of the measured time.
fixture& shared() {
  static fixture f;
  return f;
}

void BM_Ensure(benchmark::State& state) {
  fixture& fx = shared();
  for (auto _ : state) {
    // A new folder per iteration: with the file already present, Ensure would answer ready without
    // downloading.
    base::fs::TempDir dir;
    modelFetcher f(dir.Path("models"), 0);
    f.client = clientTrusting(fx.srv.caPEM());
    Assignment a;
    a.Model = "big";
    a.File = dir.Path("models/big");
    a.URL = fx.srv.url("/file/big");
    (void)f.Ensure(base::Background(), fx.sum, int64_t(kSize), a);
    // The first Ensure just starts the job; the second, after this wait, tells success from
    // failure.
    f.awaitDone(a.File);
    auto r = f.Ensure(base::Background(), fx.sum, int64_t(kSize), a);
    if (!r.ready) state.SkipWithError(r.err ? r.err->message().c_str() : "not ready");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

void BM_CurlThenSha256sum(benchmark::State& state) {
  fixture& fx = shared();
  for (auto _ : state) {
    base::fs::TempDir dir;
    // With -f an HTTP error gives a non-zero exit, and && passes on either program's failure, so
    // one status covers both.
    const std::string cmd = fmt::format("curl -sf --cacert {} -o {} {} && sha256sum {} >/dev/null",
                                        fx.tmp.Path("ca.pem"), dir.Path("big"), fx.srv.url("/file/big"),
                                        dir.Path("big"));
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl or sha256sum failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}

// Real time, because the work runs on other threads and in child processes, which the calling
// thread's CPU time would leave out.
BENCHMARK(BM_Ensure)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlThenSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace garnock

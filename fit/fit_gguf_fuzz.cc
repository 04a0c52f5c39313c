// libFuzzer target for the GGUF header reader: any bytes must give a header or an error,
// without a crash, undefined behaviour, a large allocation or a loop. The model derived
// from what was read is computed too, since its arithmetic takes the header's numbers.
//
// Build and seed (clang 16, address and undefined-behaviour sanitizers):
//   CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DTEMBRA_FUZZ=ON
//   ninja -C build-fuzz fit_fuzz
// Run for ten minutes with three workers; one allocation above 64 MB counts as a failure:
//   build-fuzz/fit/fit_gguf_fuzz -max_total_time=600 -fork=3 -timeout=10 -malloc_limit_mb=64 \
//       -max_len=65536 -artifact_prefix=build-fuzz/fit/ build-fuzz/fit/fuzz-corpus/gguf

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fit/gguf.h"
#include "fit/model.h"

// Undefined behaviour stops the run like a crash, instead of a report lost among the
// workers' output.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  auto meta = fit::ReadGGUF(in);
  if (!meta) return 0;
  // The header's own name stands in for a file name, so the name parser sees it too.
  fit::Model m = fit::FromMeta(static_cast<int64_t>(size), meta->Name, *meta);
  volatile double score = m.capability();
  (void)score;
  return 0;
}

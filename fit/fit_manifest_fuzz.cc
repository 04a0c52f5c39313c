// libFuzzer target for the build manifest parser: any bytes must give a manifest or an
// error. A manifest that parses is asked its three questions about a few GPUs.
//
// Build and seed as for fit_gguf_fuzz.cc; run for ten minutes with three workers:
//   build-fuzz/fit/fit_manifest_fuzz -max_total_time=600 -fork=3 -timeout=10 \
//       -malloc_limit_mb=256 -artifact_prefix=build-fuzz/fit/ build-fuzz/fit/fuzz-corpus/manifest

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fit/manifest.h"

// Undefined behaviour stops the run like a crash, instead of a report lost among the
// workers' output.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = fit::ParseManifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  const fit::HWFacts gpus[] = {
      {.Vendor = "nvidia", .Name = "NVIDIA GeForce RTX 4090", .CC = "8.9", .Driver = 570,
       .TotalB = int64_t{24} << 30},
      {.Name = "NVIDIA H100 80GB HBM3", .MIG = true, .TotalB = int64_t{10} << 30},
      {.Name = "AMD Radeon 8060S Graphics", .TotalB = int64_t{96} << 30},
      {.Name = "Apple M2 Max", .TotalB = int64_t{32} << 30},
      {.Vendor = "cpu", .Name = "AMD EPYC 9654"},
      {.Name = "Tesla T4", .Driver = 535, .TotalB = int64_t{16} << 30},
  };
  for (const fit::HWFacts& f : gpus) {
    fit::Class c = m->Classify(f);
    (void)m->UsableBuilds(c, f, "linux");
    (void)m->RoleSet(c, f, "invited");
  }
  return 0;
}

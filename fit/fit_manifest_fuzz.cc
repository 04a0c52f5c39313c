// libFuzzer target for the build manifest parser: any bytes must give a manifest or an
// error. A manifest that parses is asked its three questions about a few GPUs.
//
// Build and seed as for fit_gguf_fuzz.cc; run:
//   build-fuzz/fit/fit_manifest_fuzz -max_total_time=600 build-fuzz/fit/fuzz-corpus/manifest

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fit/manifest.h"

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

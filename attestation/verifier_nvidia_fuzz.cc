// libFuzzer target for the NVIDIA appraiser: evidence blobs through Appraise with a pinned
// test key, and JWK set bodies through parseJWKS (see fuzz/harness.h for the input forms).
//
//   ninja -C build-fuzz attestation_fuzz
//   build-fuzz/attestation/verifier_nvidia_fuzz -max_total_time=600 -fork=3 -timeout=10 \
//       -malloc_limit_mb=256 -artifact_prefix=build-fuzz/attestation/ build-fuzz/attestation/fuzz-corpus/nvidia

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "attestation/fuzz/harness.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const attestation::fuzz::GPUHarness h;
  static attestation::NVIDIAAppraiser a = h.appraiser();
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
    case 1: {
      std::string blob = data[0] % 3 == 0 ? std::string(rest) : h.sign(rest);
      (void)a.Appraise(base::Background(), {.Kind = attestation::kKindNvidiaGPU, .Blob = blob},
                       attestation::fuzz::kNonce, attestation::fuzz::kAt);
      break;
    }
    case 2:
      (void)attestation::parseJWKS(rest, nullptr);
      break;
  }
  return 0;
}

// libFuzzer target for the TDX appraiser: evidence blobs and re-signed quotes through
// parseTDXQuote and Appraise, certificates through pckFields and DER elements through
// parsePCKTCB (see fuzz/harness.h).
//
//   ninja -C build-fuzz attestation_fuzz
//   build-fuzz/attestation/verifier_tdx_fuzz -max_total_time=600 -fork=3 -timeout=10 \
//       -malloc_limit_mb=256 -artifact_prefix=build-fuzz/attestation/ build-fuzz/attestation/fuzz-corpus/tdx

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "attestation/fuzz/harness.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const attestation::fuzz::TDXHarness h;
  static attestation::TDXAppraiser a = h.appraiser();
  if (size == 0) return 0;
  // An exact copy, so a read past the input's end shows.
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
    case 1: {
      if (data[0] % 4 == 1) (void)attestation::parseTDXQuote(rest);
      std::string blob = data[0] % 4 == 0 ? rest : h.evidence(rest);
      (void)a.Appraise(base::Background(), {.Kind = attestation::kKindTDX, .Blob = blob},
                       attestation::CPUBinding(attestation::fuzz::kNonce, attestation::GPUDigest({}), ""),
                       attestation::fuzz::kAt);
      break;
    }
    case 2:
      if (auto cert = base::crypto::Certificate::Parse(rest)) (void)attestation::pckFields(*cert);
      break;
    case 3:
      (void)attestation::parsePCKTCB(rest);
      break;
  }
  return 0;
}

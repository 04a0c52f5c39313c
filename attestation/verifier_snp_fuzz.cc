// libFuzzer target for the SEV-SNP appraiser: evidence blobs and re-signed reports through
// Appraise, and revocation list bodies through the CRL parser (see fuzz/harness.h).
//
//   ninja -C build-fuzz attestation_fuzz
//   build-fuzz/attestation/verifier_snp_fuzz -max_total_time=600 -fork=3 -timeout=10 \
//       -malloc_limit_mb=256 -artifact_prefix=build-fuzz/attestation/ build-fuzz/attestation/fuzz-corpus/snp

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "attestation/fuzz/harness.h"
#include "base/crypto/crl.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const attestation::fuzz::SNPHarness h;
  static attestation::SNPAppraiser a = h.appraiser();
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
    case 1: {
      std::string blob = data[0] % 3 == 0 ? std::string(rest) : h.evidence(std::string(rest));
      (void)a.Appraise(base::Background(), {.Kind = attestation::kKindSEVSNP, .Blob = blob},
                       attestation::CPUBinding(attestation::fuzz::kNonce, attestation::GPUDigest({}), ""),
                       attestation::fuzz::kAt);
      break;
    }
    case 2:
      if (auto crl = base::crypto::CRL::Parse(rest)) {
        (void)crl->SignedBy(h.ark);
        (void)crl->Revokes("\x02");
      }
      break;
  }
  return 0;
}

// libFuzzer target for Intel's collateral: answer bodies through the member scanner and
// what a fetch makes of them, and issuer chain header values through the unescape and
// parsePEMs (see fuzz/harness.h).
//
//   ninja -C build-fuzz attestation_fuzz
//   build-fuzz/attestation/verifier_collateral_fuzz -max_total_time=600 -fork=3 -timeout=10 \
//       -malloc_limit_mb=256 -artifact_prefix=build-fuzz/attestation/ build-fuzz/attestation/fuzz-corpus/collateral

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "attestation/fuzz/harness.h"
#include "base/http/url.h"

extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const attestation::fuzz::TDXHarness h;
  static const auto c = [] {
    auto out = std::make_unique<attestation::intelCollateral>();
    out->Roots.emplace();
    out->Roots->Add(h.root);
    return out;
  }();
  static const std::string chain = tee_evidence::IssuerChainHeader({h.root});
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 2) {
    case 0:
      (void)attestation::jsonMembers(rest);
      if (auto doc = c->read(rest, chain, "TCB-Info-Issuer-Chain", "tcbInfo", attestation::fuzz::kAt)) {
        (void)attestation::decodeTCBInfo(doc->raw);
      }
      (void)attestation::decodeQEIdentity(rest);
      break;
    case 1:
      if (auto pem = base::http::QueryUnescape(rest)) (void)attestation::parsePEMs(*pem);
      break;
  }
  return 0;
}

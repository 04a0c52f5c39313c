// The appraisers and the public-key reader are not in this build yet. Each maker says so,
// so a verifier configured for one refuses to start instead of signing nothing.
#include "garnock/verifier/appraisers.h"

namespace garnock {

base::Result<std::shared_ptr<attestation::Appraiser>> makeSNPAppraiser(const snpSettings&) {
  return base::Error("the SEV-SNP appraiser is not available in this build");
}
base::Result<std::shared_ptr<attestation::Appraiser>> makeTDXAppraiser(const tdxSettings&) {
  return base::Error("the TDX appraiser is not available in this build");
}
base::Result<std::shared_ptr<attestation::Appraiser>> makeNVIDIAAppraiser(const nvidiaSettings&) {
  return base::Error("the NVIDIA GPU appraiser is not available in this build");
}
base::Result<bool> isECDSAPublicKey(std::string_view) {
  return base::Error("public keys cannot be read in this build");
}

}  // namespace garnock

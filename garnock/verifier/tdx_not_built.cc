// The TDX appraiser is not in this build yet. The maker says so, so a verifier configured
// with -tdx-roots refuses to start instead of signing nothing.
#include "garnock/verifier/appraisers.h"

namespace garnock {

base::Result<std::shared_ptr<attestation::Appraiser>> makeTDXAppraiser(const tdxSettings&) {
  return base::Error("the TDX appraiser is not available in this build");
}

}  // namespace garnock

#include "attestation/binding.h"

#include "base/crypto/hash.h"
#include "base/encoding.h"

namespace attestation {
namespace {

// Domain labels, so these digests can never collide with any other hash the system makes of
// the same texts. The node, the NVIDIA appraiser and the CPU appraisers all use these values;
// changing one breaks attestation between old and new builds.
constexpr std::string_view kGPUNonceLabel{"tembra-gpu\0", 11};
constexpr std::string_view kReportDataLabel{"tembra-report\0", 14};

}  // namespace

std::string GPUDigest(const std::vector<Evidence>& items) {
  base::crypto::SHA256Stream h;
  for (const Evidence& e : items) {
    h.Write(std::to_string(e.Blob.size()));
    h.Write(":");
    h.Write(e.Blob);
  }
  return base::HexEncode(h.Sum());
}

std::string GPUNonceFor(std::string_view nonce) {
  std::string input(kGPUNonceLabel);
  input.append(nonce);
  return base::HexEncode(base::crypto::SHA256(input));
}

std::string CPUBinding(std::string_view nonce, std::string_view gpuDigest, std::string_view e2eKey) {
  std::string text(nonce);
  text += ':';
  text.append(gpuDigest);
  text += ':';
  text.append(e2eKey);
  return text;
}

std::string ReportData(std::string_view binding) {
  std::string input(kReportDataLabel);
  input.append(binding);
  return base::crypto::SHA512(input);
}

}  // namespace attestation

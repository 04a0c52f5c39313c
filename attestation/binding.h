// The hash bindings that tie one controller nonce to the GPU evidence, the CPU evidence and
// the node's end-to-end key.
//
// The node hands GPUNonceFor(nonce) to its GPU evidence command, then has the CPU TEE put
// ReportData(CPUBinding(nonce, GPUDigest({gpu}), commitment)) into its report. The verifier
// rebuilds the binding text from the evidence it was sent, and each appraiser recomputes its
// side: the NVIDIA appraiser the GPU nonce, the CPU appraisers the report data.
//
//   std::string gpuNonce = attestation::GPUNonceFor(nonce);
//   auto gpu = gpuEvidence(ctx, gpuNonce);
//   std::string data = attestation::ReportData(
//       attestation::CPUBinding(nonce, attestation::GPUDigest({*gpu}), pub.Hash()));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "attestation/evidence.h"

namespace attestation {

// Lower-case hex SHA-256 over each item in order as its blob length in decimal, ":" and the
// blob, so no two lists of blobs run together into the same input.
std::string GPUDigest(const std::vector<Evidence>& items);

// Lower-case hex SHA-256 of the GPU-nonce label followed by the controller's nonce.
std::string GPUNonceFor(std::string_view nonce);

// The CPU binding text: nonce ":" GPU digest ":" end-to-end key commitment (which may be
// empty, leaving the text ending in ":").
std::string CPUBinding(std::string_view nonce, std::string_view gpuDigest, std::string_view e2eKey);

// The 64 bytes of report data for a binding text: SHA-512 of the report-data label followed
// by the text.
std::string ReportData(std::string_view binding);

}  // namespace attestation

// Attestation evidence and its appraisal: what a node gathers, what a verifier's appraisers
// make of it, and the provider functions through which the node gathers it.
//
// A verifier holds one Appraiser per evidence kind it can judge and hands each item, with the
// text the item must be bound to (the nonce for GPU evidence, the CPU binding text for CPU
// evidence; see binding.h), to the appraiser whose Kind() matches:
//
//   for (const Evidence& e : items)
//     if (appraiser->Kind() == e.Kind) auto a = appraiser->Appraise(ctx, e, expected, now);
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace attestation {

// The evidence kinds.
inline constexpr char kKindNvidiaGPU[] = "nvidia-gpu";   // the GPU evidence command's JSON
inline constexpr char kKindSEVSNP[] = "sev-snp-report";  // an SEV-SNP report with its certificates
inline constexpr char kKindTDX[] = "tdx-quote";          // a TDX quote

// One item of evidence; JSON {"kind", "blob"} with the blob in padded standard base64.
struct Evidence {
  std::string Kind{};
  std::string Blob{};

  nlohmann::ordered_json ToJSON() const;
  void ReadJSON(const base::json::Reader& r);
  friend bool operator==(const Evidence&, const Evidence&) = default;
};

// What appraising one item proved. It vouches for a GPU when GPU is set, else for a CPU TEE
// when CPU is set; with both empty it vouches for nothing.
struct Appraisal {
  std::string GPU{};
  std::string CPU{};
  std::vector<std::string> Devices{};  // hardware identifiers this item proves
  std::string Measurement{};           // lower-case hex; required of CPU appraisals
  base::Time NotAfter{};               // the item's own end of validity; zero: no limit
  std::string Reference{};             // version label of the reference values used

  bool VouchesForGPU() const { return !GPU.empty(); }
  bool VouchesForCPU() const { return GPU.empty() && !CPU.empty(); }
  friend bool operator==(const Appraisal&, const Appraisal&) = default;
};

// An appraiser of one evidence kind. Appraise checks `evidence` against `expected` (the text
// the evidence must be bound to) at the verifier's time `now`. Implementations may be used by
// many requests at once and guard their own caches.
class Appraiser {
 public:
  virtual ~Appraiser() = default;
  virtual base::Result<Appraisal> Appraise(const base::Context& ctx, const Evidence& evidence,
                                           std::string_view expected, base::Time now) = 0;
  virtual std::string Kind() const = 0;
};

// The node's evidence providers: GPU evidence answering a GPU nonce (see GPUNonceFor), and CPU
// evidence carrying 64 bytes of report data (see ReportData).
using GPUEvidence = std::function<base::Result<Evidence>(const base::Context& ctx, std::string_view gpuNonce)>;
using CPUEvidence = std::function<base::Result<Evidence>(std::string_view reportData)>;

}  // namespace attestation

#include "attestation/binding.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/json.h"

namespace attestation {
namespace {

// The expected digests were computed with an independent SHA-2 implementation from the
// labels "tembra-gpu\0" and "tembra-report\0".
constexpr std::string_view kNonce = "00112233445566778899aabbccddeeff";
constexpr std::string_view kDigestABC = "aab5f9ae99b2e38fb462025c8f72f570c9c811705d2a4277dc855d7fa293fe97";

TEST(Binding, GPUDigestFramesEachBlob) {
  EXPECT_EQ(GPUDigest({{.Kind = "nvidia-gpu", .Blob = "abc"}}), kDigestABC);  // "3:abc"
  EXPECT_EQ(GPUDigest({{.Blob = "a"}, {.Blob = "bc"}}),
            "5310a58788781ab25d5ad7c3f85035824b4eb7bdfa394e0ac2186271472b5492");  // "1:a2:bc"
  EXPECT_EQ(GPUDigest({}), base::HexEncode(base::crypto::SHA256("")));
  // Order matters, and so does the framing: "ab" + "c" is not "a" + "bc".
  EXPECT_NE(GPUDigest({{.Blob = "bc"}, {.Blob = "a"}}), GPUDigest({{.Blob = "a"}, {.Blob = "bc"}}));
  EXPECT_NE(GPUDigest({{.Blob = "ab"}, {.Blob = "c"}}), GPUDigest({{.Blob = "a"}, {.Blob = "bc"}}));
}

TEST(Binding, GPUNonceAndReportDataKnownAnswers) {
  EXPECT_EQ(GPUNonceFor(kNonce), "b1f9722c7a9f53ace2cd9f12bbae765b2cf9e2d1e226360ca4eabba42f8fe11f");

  std::string binding = CPUBinding(kNonce, kDigestABC, "");
  EXPECT_EQ(binding, std::string(kNonce) + ":" + std::string(kDigestABC) + ":");
  std::string data = ReportData(binding);
  ASSERT_EQ(data.size(), 64u);
  EXPECT_EQ(base::HexEncode(data),
            "e7f36660d7fd48441d834e0ca4c4b3ea6b48a1b2f0e16957178b1768773c1d4c"
            "e86fc65995577b17dad5ca9be667c68b6f14815068cf1df0ed8347f20b80ae4d");
  EXPECT_EQ(CPUBinding("n", "d", "k"), "n:d:k");
}

// The node binds its evidence to a nonce; the verifier rebuilds the binding from what it was
// sent and the CPU appraiser compares report data. Any change on the way shows as a mismatch.
TEST(Binding, OneNonceBindsGPUAndCPUEvidence) {
  const std::string commitment = "c0ffee";
  const Evidence gpu{.Kind = kKindNvidiaGPU, .Blob = R"({"nonce":"g"})"};
  // Node side.
  std::string gpuNonce = GPUNonceFor(kNonce);
  std::string reportData = ReportData(CPUBinding(kNonce, GPUDigest({gpu}), commitment));

  // Verifier side: what the CPU appraiser would compute from its expected text.
  auto verifierData = [&](std::string_view nonce, const std::vector<Evidence>& gpus, std::string_view key) {
    return ReportData(CPUBinding(nonce, GPUDigest(gpus), key));
  };
  EXPECT_EQ(verifierData(kNonce, {gpu}, commitment), reportData);
  EXPECT_EQ(GPUNonceFor(kNonce), gpuNonce);

  Evidence otherGPU = gpu;
  otherGPU.Blob += " ";
  struct Case {
    const char* name;
    std::string data;
  };
  const Case mismatches[] = {
      {"another nonce", verifierData("ffeeddccbbaa99887766554433221100", {gpu}, commitment)},
      {"other GPU evidence", verifierData(kNonce, {otherGPU}, commitment)},
      {"an extra GPU item", verifierData(kNonce, {gpu, gpu}, commitment)},
      {"another key", verifierData(kNonce, {gpu}, "c0ffef")},
      {"no key", verifierData(kNonce, {gpu}, "")},
      {"the nonce alone", ReportData(kNonce)},
  };
  for (const Case& c : mismatches) EXPECT_NE(c.data, reportData) << c.name;
  EXPECT_NE(GPUNonceFor("ffeeddccbbaa99887766554433221100"), gpuNonce);
}

TEST(Evidence, WireForm) {
  Evidence e{.Kind = "sev-snp-report", .Blob = std::string("ab\0\xff", 4)};
  std::string wire = base::json::Canonical(e.ToJSON());
  EXPECT_EQ(wire, R"({"kind":"sev-snp-report","blob":"YWIA/w=="})");
  Evidence back;
  ASSERT_TRUE(base::json::Decode(wire, back));
  EXPECT_EQ(back, e);
  EXPECT_FALSE(base::json::Decode(R"({"kind":"x","blob":"not base64!"})", back));
}

TEST(Appraisal, WhatItVouchesFor) {
  EXPECT_TRUE((Appraisal{.GPU = "H100", .CPU = "SEV-SNP"}.VouchesForGPU()));
  EXPECT_FALSE((Appraisal{.GPU = "H100", .CPU = "SEV-SNP"}.VouchesForCPU()));
  EXPECT_TRUE((Appraisal{.CPU = "SEV-SNP"}.VouchesForCPU()));
  EXPECT_FALSE(Appraisal{}.VouchesForGPU() || Appraisal{}.VouchesForCPU());
}

}  // namespace
}  // namespace attestation

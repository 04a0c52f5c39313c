// The appraisers made from the command's settings, on evidence made with test roots and keys.
#include "garnock/verifier/appraisers.h"

#include <gtest/gtest.h>

#include "attestation/binding.h"
#include "base/crypto/pem.h"
#include "testing/standin/closed_port.h"
#include "testing/tee_evidence/node_evidence.h"

namespace garnock {
namespace {

// Used both to make the evidence and to appraise it, so the result does not depend on the day the
// test runs.
const base::Time kMadeAt = base::Time::Unix(1'800'000'000);
const std::string kMadeNonce(32, 'a');

// Turns PEM into the DER bytes that the certificate parser and the pinned keys take. Input without
// a block is a broken fixture, so it aborts.
std::string firstBlockOf(const std::string& pem) {
  std::string_view rest = pem;
  auto block = base::crypto::PEMDecode(rest);
  if (!block) abort();
  return block->bytes;
}

base::crypto::CertPool rootPoolOf(const std::string& pem) {
  base::crypto::CertPool pool;
  pool.Add(*base::crypto::Certificate::Parse(firstBlockOf(pem)));
  return pool;
}

// ev[0] is the GPU evidence and ev[1] the CPU report. The report is tied to the GPU evidence
// through its digest, so the binding must use the same nonce and the same empty key that For was
// given.
TEST(VerifierMakers, SNPFromRootsAndRevocationLists) {
  tee_evidence::NodeEvidence node;
  auto ev = node.For(kMadeNonce, "", kMadeAt);
  const std::string binding = attestation::CPUBinding(kMadeNonce, attestation::GPUDigest({ev[0]}), "");
  auto snp = makeSNPAppraiser({.Roots = rootPoolOf(node.RootsPEM()), .Reference = "ref-3"});
  ASSERT_TRUE(snp) << snp.error().message();
  EXPECT_EQ((*snp)->Kind(), attestation::kKindSEVSNP);
  auto a = (*snp)->Appraise(base::Background(), ev[1], binding, kMadeAt);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Measurement, node.MeasurementHex());
  EXPECT_EQ(a->Reference, "ref-3");

  // With lists configured, a report is refused while none of them could be fetched.
  const standin::ClosedPort down;
  // Nothing answers at this address. The same report passed above with the same roots, so the
  // refusal can only come from the lists.
  snpCRLSource lists{.URLs = {"https://" + down.addr() + "/crl"}};
  auto checked = makeSNPAppraiser({.Roots = rootPoolOf(node.RootsPEM()), .CRLs = lists});
  ASSERT_TRUE(checked);
  a = (*checked)->Appraise(base::Background(), ev[1], binding, kMadeAt);
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().message().find("revocation list"), std::string::npos) << a.error().message();
}

// The GPU evidence is appraised against the nonce itself, not against the binding the CPU report
// uses.
TEST(VerifierMakers, NVIDIAFromPinnedKeys) {
  tee_evidence::NodeEvidence node;
  auto ev = node.For(kMadeNonce, "", kMadeAt);
  nvidiaSettings s;
  s.Issuers = {node.Issuer};
  s.Reference = "ref-4";
  s.Pinned = {{node.KeyID, firstBlockOf(node.nras.publicPEM())}};
  auto gpu = makeNVIDIAAppraiser(s);
  ASSERT_TRUE(gpu) << gpu.error().message();
  auto a = (*gpu)->Appraise(base::Background(), ev[0], kMadeNonce, kMadeAt);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Devices, (std::vector<std::string>{"nvgpu:gpu-a", "nvgpu:gpu-b"}));
  EXPECT_EQ(a->Reference, "ref-4");

  // Another issuer than the accepted ones is refused.
  s.Issuers = {"https://elsewhere.test"};
  // The maker copied the issuers, so a change to the settings needs a new appraiser to take
  // effect.
  gpu = makeNVIDIAAppraiser(s);
  ASSERT_TRUE(gpu);
  EXPECT_FALSE((*gpu)->Appraise(base::Background(), ev[0], kMadeNonce, kMadeAt));

  // A key that is not ECDSA fails when the appraiser is made, before any evidence is seen.
  s.Pinned = {{"rsa", firstBlockOf(tee_evidence::Key::RSAPSS().publicPEM())}};
  EXPECT_FALSE(makeNVIDIAAppraiser(s));
}

}  // namespace
}  // namespace garnock

// The SEV-SNP, TDX and NVIDIA GPU appraisers, assembled from the command's settings.
#include "garnock/verifier/appraisers.h"

#include "attestation/nvidia.h"
#include "attestation/snp.h"
#include "attestation/tdx.h"
#include "base/crypto/public_key.h"

namespace garnock {

base::Result<std::shared_ptr<attestation::Appraiser>> makeSNPAppraiser(const snpSettings& s) {
  auto a = std::make_shared<attestation::SNPAppraiser>();
  a->Roots = s.Roots;
  a->Reference = s.Reference;
  if (s.CRLs) {
    // One cache for every request, so the lists are fetched once per refresh, not per report.
    a->CRLs = std::make_shared<attestation::snpCRLs>();
    a->CRLs->URLs = s.CRLs->URLs;
    a->CRLs->Issuers = s.CRLs->Issuers;
  }
  return std::shared_ptr<attestation::Appraiser>(std::move(a));
}

base::Result<std::shared_ptr<attestation::Appraiser>> makeTDXAppraiser(const tdxSettings& s) {
  attestation::TDXCollateral check;
  if (!s.CollateralURL.empty()) {
    // One cache for every request: Intel's documents are fetched once per refresh.
    auto c = std::make_shared<attestation::intelCollateral>();
    c->Base = s.CollateralURL;
    c->Roots = s.Roots;
    c->Accept = std::set<std::string>(s.Accept.begin(), s.Accept.end());
    check = attestation::TDXCollateralCheck(std::move(c));
  }
  return std::shared_ptr<attestation::Appraiser>(
      std::make_shared<attestation::TDXAppraiser>(s.Roots, s.AllowNoCollateral, s.Reference, std::move(check)));
}

base::Result<std::shared_ptr<attestation::Appraiser>> makeNVIDIAAppraiser(const nvidiaSettings& s) {
  auto a = std::make_shared<attestation::NVIDIAAppraiser>();
  for (const auto& [kid, der] : s.Pinned) {
    auto key = base::crypto::ParsePublicKey(der);
    if (!key) return key.error().wrap("pinned key " + kid);
    if (!key->ecdsa) return base::Error("pinned key " + kid + " is not on P-256 or P-384");
    a->Keys.emplace(kid, *key->ecdsa);
  }
  if (!s.JWKSURL.empty()) {
    a->JWKS = std::make_shared<attestation::jwksKeys>();
    a->JWKS->URL = s.JWKSURL;
    a->JWKS->Roots = s.JWKSRoots;
  }
  a->Issuers = s.Issuers;
  a->Reference = s.Reference;
  return std::shared_ptr<attestation::Appraiser>(std::move(a));
}

}  // namespace garnock

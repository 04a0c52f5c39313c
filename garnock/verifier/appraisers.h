// What `garnock verifier` configures its appraisers with, and the makers that turn those
// settings into appraisers. The command reads and checks every file and address first
// (roots.cc, nras_keys.cc), so a maker only assembles.
//
//   auto roots = garnock::loadCertPool("amd.pem");
//   auto snp = garnock::makeSNPAppraiser({.Roots = *roots, .Reference = "2026-06"});
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "attestation/evidence.h"
#include "base/crypto/x509.h"
#include "base/error.h"

namespace garnock {

// AMD's revocation lists: the addresses, and the certificates that may sign them.
struct snpCRLSource {
  std::vector<std::string> URLs;
  std::vector<base::crypto::Certificate> Issuers;
};

struct snpSettings {
  base::crypto::CertPool Roots;        // AMD's ARK roots
  std::optional<snpCRLSource> CRLs;    // none: no revocation check
  std::string Reference;
};

struct tdxSettings {
  base::crypto::CertPool Roots;        // Intel's SGX root CA
  bool AllowNoCollateral = false;      // development only
  std::string Reference;
  std::string CollateralURL;           // the PCS base address; empty: no TCB status check
  std::vector<std::string> Accept;     // TCB statuses accepted with the collateral
};

struct nvidiaSettings {
  std::vector<std::string> Issuers;    // accepted token issuers
  std::string Reference;
  // Pinned signing keys: key ID -> the DER SubjectPublicKeyInfo of an ECDSA key.
  std::map<std::string, std::string> Pinned;
  std::string JWKSURL;                 // empty: pinned keys only
  std::optional<base::crypto::CertPool> JWKSRoots;  // fetched keys must chain to these
};

base::Result<std::shared_ptr<attestation::Appraiser>> makeSNPAppraiser(const snpSettings& s);
base::Result<std::shared_ptr<attestation::Appraiser>> makeTDXAppraiser(const tdxSettings& s);
base::Result<std::shared_ptr<attestation::Appraiser>> makeNVIDIAAppraiser(const nvidiaSettings& s);

// Succeeds when `der` is a SubjectPublicKeyInfo that parses; the result says whether its
// key is ECDSA.
base::Result<bool> isECDSAPublicKey(std::string_view der);

// The certificate pool of a PEM file: every block of type "CERTIFICATE" that parses, the
// rest skipped; none at all: "<path>: no certificate found".
base::Result<base::crypto::CertPool> loadCertPool(const std::string& path);
// Pinned NVIDIA keys from a JSON file {kid: PEM public key}, each an ECDSA key.
base::Result<std::map<std::string, std::string>> loadNRASKeys(const std::string& path);
// AMD's revocation lists for the -snp-crl value: "default" for the published ones, else
// comma-separated https addresses; signed by the certificates of the roots file.
base::Result<snpCRLSource> snpCRLsFor(const std::string& value, const std::string& rootsPath);

// The vendors' published addresses that "default" stands for.
inline constexpr char kAMDKDS[] = "https://kdsintf.amd.com";
inline constexpr char kNRASJWKS[] = "https://nras.attestation.nvidia.com/.well-known/jwks.json";
inline constexpr char kNRASIssuer[] = "https://nras.attestation.nvidia.com";

}  // namespace garnock

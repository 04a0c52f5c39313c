// Evidence as the hardware vendors' services would produce it, made from test keys: the
// keys (P-256, P-384, RSA-PSS), certificates with chosen extensions, validity and serials,
// revocation lists, ES384 tokens with their JWK sets, and signed 1184-byte SEV-SNP reports.
// Tests trust their own roots in place of the vendors'.
//
//   auto ark = tee_evidence::Key::RSAPSS();
//   auto arkCert = tee_evidence::MakeCertificate({.commonName = "ARK", .isCA = true}, ark, ark, nullptr);
//   tee_evidence::SNPReport rep{.measurement = m, .chipID = chip};
//   std::string bytes = rep.Sign(vcekKey);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto/ecdsa.h"
#include "base/crypto/x509.h"
#include "base/time.h"

namespace tee_evidence {

// A private key for signing test evidence.
class Key {
 public:
  static Key P256();
  static Key P384();
  // An RSA key whose signatures use PSS with SHA-384, as AMD's roots sign.
  static Key RSAPSS();
  // An ECDSA key (P-256 or P-384) from its PEM private key, as privatePEM writes it, for a
  // test program that signs with a key its test made; nothing when the text holds none.
  static std::optional<Key> FromPEM(std::string_view pem);

  // The private key in PEM (PKCS #8).
  std::string privatePEM() const;

  // The public key of an ECDSA key (P-256 or P-384).
  base::crypto::ECPublicKey ecPublic() const;
  // The public key in PEM (SubjectPublicKeyInfo, "PUBLIC KEY").
  std::string publicPEM() const;
  // An ECDSA signature of `digest` as r and s, each big-endian at the curve's width.
  std::pair<std::string, std::string> SignDigest(std::string_view digest) const;

  struct Impl;
  const Impl& impl() const { return *p_; }

 private:
  explicit Key(std::shared_ptr<const Impl> p) : p_(std::move(p)) {}
  std::shared_ptr<const Impl> p_;
};

struct CertSpec {
  std::string commonName = "test";
  std::string serial = "\x01";  // big-endian
  base::Time notBefore = base::Time::Unix(1'700'000'000);
  base::Time notAfter = base::Time::Unix(2'100'000'000);
  bool isCA = false;
  // Extensions by dotted object identifier with their raw values, in this order.
  std::vector<std::pair<std::string, std::string>> extensions;
};

// A certificate of `subject`'s key, signed by `signer` (SHA-384; PSS for an RSA signer),
// named as issued by `issuer`, or self-issued when it is null.
base::crypto::Certificate MakeCertificate(const CertSpec& spec, const Key& subject, const Key& signer,
                                          const base::crypto::Certificate* issuer);
std::string CertificatePEM(const base::crypto::Certificate& cert);

// A DER revocation list by `issuer` naming `serials` (big-endian), signed by `signer`.
std::string MakeCRL(const base::crypto::Certificate& issuer, const Key& signer,
                    const std::vector<std::string>& serials, base::Time thisUpdate);

// The DER INTEGER of a small number (a TCB component's extension value).
std::string DERInteger(int64_t v);

// A compact JWS: base64url(header) "." base64url(payload) "." base64url(r || s), signed
// with `key` over SHA-384 whatever the header says.
std::string SignJWT(const Key& key, std::string_view headerJSON, std::string_view payloadJSON);
// One JWK object (JSON text) of an EC key, with optional members: "use", "alg" and "x5c"
// (each certificate's DER in padded standard base64) are written only when given.
std::string JWK(std::string_view kid, const base::crypto::ECPublicKey& key, std::string_view use = "sig",
                std::string_view alg = "ES384", const std::vector<base::crypto::Certificate>& x5c = {});
// {"keys":[...]} of JWK texts.
std::string JWKSet(const std::vector<std::string>& jwks);

// The fields of an SEV-SNP attestation report that the appraiser reads; everything else
// is zero.
struct SNPReport {
  uint32_t version = 2;
  uint64_t policy = uint64_t(1) << 17;
  uint32_t vmpl = 0;
  uint32_t signatureAlgorithm = 1;
  std::string reportData = std::string(64, '\0');
  std::string measurement = std::string(48, '\0');
  // Boot loader, TEE, SNP firmware and microcode SPLs.
  uint8_t tcb[4] = {0, 0, 0, 0};
  std::string chipID = std::string(64, '\0');

  // The 1184 bytes, signed by `vcek` over bytes 0 to 671, r and s little-endian and
  // zero-extended to 72 bytes each.
  std::string Sign(const Key& vcek) const;
};

// The VCEK extensions for a chip and its four SPLs.
std::vector<std::pair<std::string, std::string>> VCEKExtensions(std::string_view chipID, const uint8_t tcb[4]);

// The JSON text of the "sev-snp-report" evidence; "ask" is left out when empty.
std::string SNPEvidenceJSON(std::string_view report, std::string_view vcekPEM, std::string_view askPEM);

}  // namespace tee_evidence

// X.509 certificates with Ed25519 keys: issue, parse, and verify a chain at a given time.
//
// This is the certificate layer under the system's private authority: the authority issues
// component certificates with `CreateCertificate`, every peer's chain is checked with
// `VerifyChain` against a `CertPool` of trust anchors, and the parsed `Certificate` gives
// the fields the identity layer reads (key, validity, URIs, usages).
//
//   auto cert = base::crypto::CreateCertificate(tmpl, publicKey, &caCert, caKey);
//   base::crypto::VerifyOptions opts{.roots = &pool, .at = now, .usage = ExtKeyUsage::ServerAuth};
//   if (auto ok = base::crypto::VerifyChain(*cert, opts); !ok) ...
//
// Every certificate this system writes carries an Ed25519 key and an Ed25519 signature;
// parsing accepts any key type, so a foreign key can be recognised and refused.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/ecdsa.h"
#include "base/error.h"
#include "base/time.h"

namespace base::crypto {

// Key usage bits (RFC 5280, 4.2.1.3), combined with |.
enum KeyUsage : uint32_t {
  kKeyUsageDigitalSignature = 1u << 0,
  kKeyUsageContentCommitment = 1u << 1,
  kKeyUsageKeyEncipherment = 1u << 2,
  kKeyUsageDataEncipherment = 1u << 3,
  kKeyUsageKeyAgreement = 1u << 4,
  kKeyUsageCertSign = 1u << 5,
  kKeyUsageCRLSign = 1u << 6,
};

struct CertificateTemplate;
struct VerifyOptions;

// The kind of a certificate's subject key.
enum class KeyKind { Other, Ed25519, ECDSA, RSA };

enum class ExtKeyUsage { ServerAuth, ClientAuth, CodeSigning, EmailProtection, TimeStamping, OCSPSigning, Any };

// A parsed certificate. Immutable; copies share the parsed form.
class Certificate {
 public:
  // Parses one DER certificate; trailing bytes are an error.
  static Result<Certificate> Parse(std::string_view der);

  const std::string& der() const;
  // The 32-byte key when the subject key is Ed25519, else empty.
  const std::string& ed25519PublicKey() const;
  bool hasEd25519Key() const { return !ed25519PublicKey().empty(); }
  KeyKind keyKind() const;
  // The key when it is ECDSA on P-256 or P-384; nothing for other keys and curves.
  const std::optional<ECPublicKey>& ecdsaPublicKey() const;
  // The serial number as big-endian bytes of its magnitude.
  const std::string& serialNumber() const;
  // The serial number in decimal, with a "-" when negative.
  const std::string& serialDecimal() const;
  // The raw value (the OCTET STRING's contents) of the first extension with exactly this
  // dotted object identifier; nothing when there is none.
  std::optional<std::string> extension(std::string_view oid) const;
  const std::string& subjectCommonName() const;
  const std::string& issuerCommonName() const;
  Time notBefore() const;
  Time notAfter() const;
  bool isCA() const;
  // The path length limit of a CA, or -1 when none is set.
  int maxPathLen() const;
  // Key usage bits; 0 when the extension is absent.
  uint32_t keyUsage() const;
  const std::vector<ExtKeyUsage>& extKeyUsage() const;
  const std::vector<std::string>& uris() const;
  const std::vector<std::string>& dnsNames() const;
  // IP addresses of the alternative names, in text form.
  const std::vector<std::string>& ipAddresses() const;

  struct Parsed;
  const Parsed& parsed() const { return *p_; }

 private:
  friend Result<void> VerifyChain(const Certificate&, const VerifyOptions&);
  friend bool SignedBy(const Certificate&, const Certificate&);
  friend Result<Certificate> CreateCertificate(const CertificateTemplate&, std::string_view,
                                               const Certificate*, std::string_view);
  explicit Certificate(std::shared_ptr<const Parsed> p) : p_(std::move(p)) {}
  std::shared_ptr<const Parsed> p_;
};

// What a new certificate says. The subject holds the common name only; host names and
// addresses go into the alternative names.
struct CertificateTemplate {
  std::string serialNumber;  // big-endian bytes of a non-negative integer
  std::string commonName;
  Time notBefore;
  Time notAfter;
  bool isCA = false;          // writes basic constraints (critical) when true
  int maxPathLen = -1;        // with isCA: the path length limit, -1 for none
  uint32_t keyUsage = 0;      // written (critical) when not 0
  std::vector<ExtKeyUsage> extKeyUsage;
  std::vector<std::string> uris;  // URI alternative names
  std::vector<std::string> dnsNames;     // host name alternative names ("localhost")
  std::vector<std::string> ipAddresses;  // IP address alternative names in text form ("127.0.0.1", "::1")
};

// Issues a certificate for the 32-byte Ed25519 `publicKey`, signed with the 64-byte
// Ed25519 `signerKey`. `issuer` is the signer's certificate, or null for a self-signed one
// (then `signerKey` must belong to `publicKey`).
Result<Certificate> CreateCertificate(const CertificateTemplate& tmpl, std::string_view publicKey,
                                      const Certificate* issuer, std::string_view signerKey);

// Trust anchors for chain verification. Every certificate added is an anchor, whether or
// not it is self-signed.
class CertPool {
 public:
  void Add(const Certificate& cert) { certs_.push_back(cert); }
  size_t size() const { return certs_.size(); }
  bool empty() const { return certs_.empty(); }
  const std::vector<Certificate>& certificates() const { return certs_; }

 private:
  std::vector<Certificate> certs_;
};

// A chain that fails only because a certificate of it is outside its validity at the
// check time carries one of these as its cause.
inline const Error& ErrCertificateExpired = Sentinel("x509: certificate has expired");
inline const Error& ErrCertificateNotYetValid = Sentinel("x509: certificate is not yet valid");

struct VerifyOptions {
  const CertPool* roots = nullptr;
  std::vector<Certificate> intermediates;  // candidates for the path, as a peer presented them
  Time at;                                 // the check time; zero means now
  // The extended key usage the leaf must allow; nothing: any usage.
  std::optional<ExtKeyUsage> usage;
  // When set, receives the verified path, leaf first, ending at the anchor.
  std::vector<Certificate>* chain = nullptr;
};

// True when `cert`'s signature verifies with the key of `issuer` (which may be `cert`
// itself, for a self-signed certificate). Nothing else is checked: not validity, not
// constraints.
bool SignedBy(const Certificate& cert, const Certificate& issuer);

// Checks that `leaf` chains to one of `roots` through the intermediates under the standard
// path rules (signatures, validity at `at`, CA constraints, path lengths, the usage). No
// host name is checked.
Result<void> VerifyChain(const Certificate& leaf, const VerifyOptions& opts);

}  // namespace base::crypto

/*
 * Loads or creates a certificate authority and uses its Ed25519 key to issue component
 * certificates and sign messages. LoadOrCreateCA goes by what the folder holds: "root.pem" leads
 * to loadTwoTier, an existing "ca.key" is checked against "ca.pem", and a new single-tier CA is
 * made when both "root.pem" and "ca.key" are absent. The resulting object keeps the key until its
 * destructor wipes it.
 */
#include "pki/ca.h"

#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/crypto/pem.h"
#include "base/fs.h"
#include "base/strconv.h"
#include "pki/certs.h"
#include "pki/peer.h"

namespace pki {

namespace crypto = base::crypto;

// DER integers are signed, so clearing the top bit keeps the number from reading as negative: a
// first byte of 0xff becomes 0x7f.
std::string serial() {
  std::string s = crypto::RandomBytes(16);
  s[0] = char(static_cast<unsigned char>(s[0]) & 0x7f);
  return s;
}

// The clock is held by reference and must outlive the CA.
CA::CA(crypto::Certificate cert, std::string key, std::string pem, bool twoTier, std::string chain,
       const base::Clock& clock)
    : Cert(std::move(cert)), PEM(std::move(pem)), TwoTier(twoTier), key_(std::move(key)), chain_(std::move(chain)),
      clock_(clock) {}

CA::~CA() { crypto::Wipe(key_); }

base::Result<std::string> CA::Issue(std::string_view publicKey, std::string_view role, base::Duration lifetime) const {
  if (!IsRole(role)) return base::Errorf("unknown role {}", base::Quote(role));
  if (publicKey.size() != crypto::kEd25519PublicKeySize) return base::Error("public key is not a 32-byte ed25519 key");
  std::string id = ID(publicKey);
  base::Time now = clock_.Now();
  crypto::CertificateTemplate t;
  t.serialNumber = serial();
  t.commonName = std::string(role) + " " + id;
  // Starting five minutes back lets a peer whose clock runs a little behind accept a fresh
  // certificate.
  t.notBefore = now - base::kMinute * 5;
  t.notAfter = now + lifetime;
  // A certificate must not outlast its issuer: with 10 days left on the CA, a request for 30 days
  // gets 10.
  if (t.notAfter > Cert.notAfter()) t.notAfter = Cert.notAfter();
  t.keyUsage = crypto::kKeyUsageDigitalSignature;
  t.extKeyUsage = {crypto::ExtKeyUsage::ServerAuth, crypto::ExtKeyUsage::ClientAuth};
  t.uris = {"tamsel://" + std::string(role) + "/" + id};
  auto cert = crypto::CreateCertificate(t, publicKey, &Cert, key_);
  if (!cert) return cert.error();
  return crypto::PEMEncode("CERTIFICATE", cert->der()) + chain_;
}

base::Result<std::string> CA::Sign(std::string_view message) const { return crypto::Ed25519Sign(key_, message); }

base::Result<CA::ChainedSignature> CA::SignChained(std::string_view message) const {
  auto sig = Sign(message);
  if (!sig) return sig.error();
  return ChainedSignature{std::move(*sig), chain_};
}

namespace {

base::Result<std::shared_ptr<const CA>> createSingleTier(const std::string& folder, const base::Clock& clock) {
  std::string key = crypto::Ed25519GenerateKey();
  base::Time now = clock.Now();
  crypto::CertificateTemplate t;
  t.serialNumber = serial();
  t.commonName = "gpu-tamsel CA " + ID(crypto::Ed25519PublicOf(key));
  t.notBefore = now - base::kHour;
  t.notAfter = now + base::kHour * 24 * 3650;
  t.isCA = true;
  // A path length of 0 lets this CA issue component certificates but no further CA below it.
  t.maxPathLen = 0;
  t.keyUsage = crypto::kKeyUsageCertSign;
  // With no issuer given, the key signs its own public half, which makes the certificate
  // self-signed.
  auto cert = crypto::CreateCertificate(t, crypto::Ed25519PublicOf(key), nullptr, key);
  if (!cert) return cert.error();
  std::string pem = crypto::PEMEncode("CERTIFICATE", cert->der());
  BASE_RETURN_IF_ERROR(base::fs::MkdirAll(folder, 0700));
  // Exclusive: a "ca.key" that appeared meanwhile is kept, and this start fails.
  BASE_RETURN_IF_ERROR(base::fs::CreateExclusive(base::fs::Join(folder, "ca.key"), key, 0600));
  BASE_RETURN_IF_ERROR(base::fs::WriteAtomic(base::fs::Join(folder, "ca.pem"), pem, 0644));
  return std::shared_ptr<const CA>(std::make_shared<CA>(std::move(*cert), std::move(key), std::move(pem), false, "", clock));
}

}  // namespace

base::Result<std::shared_ptr<const CA>> LoadOrCreateCA(const std::string& folder, const base::Clock& clock) {
  std::string rootPath = base::fs::Join(folder, "root.pem");
  auto root = base::fs::ReadFile(rootPath);
  if (root) return loadTwoTier(folder, *root, clock);
  // Just a missing file may lead on to the single-tier path; any other read error stops here, or a
  // two-tier folder could be given a new CA.
  if (!root.error().is(base::fs::ErrNotExist)) return root.error();

  std::string keyPath = base::fs::Join(folder, "ca.key");
  auto key = base::fs::ReadFile(keyPath);
  if (!key) {
    if (key.error().is(base::fs::ErrNotExist)) return createSingleTier(folder, clock);
    return key.error();
  }
  if (key->size() != crypto::kEd25519PrivateKeySize) {
    // Read before the wipe, so the message does not depend on what Wipe leaves of the string.
    size_t n = key->size();
    crypto::Wipe(*key);
    return base::Errorf("{}: not an ed25519 private key ({} bytes, want 64)", keyPath, n);
  }
  auto pem = base::fs::ReadFile(base::fs::Join(folder, "ca.pem"));
  if (!pem) return pem.error();
  auto cert = ParseCertPEM(*pem);
  if (!cert) return cert.error();
  // The public half derived from the key must equal the one in the certificate, or nothing signed
  // with it would verify against "ca.pem". The key type is tested first, so other certificates are
  // refused before the comparison.
  if (!cert->hasEd25519Key() || !crypto::ConstantTimeEqual(cert->ed25519PublicKey(), crypto::Ed25519PublicOf(*key))) {
    crypto::Wipe(*key);
    return base::Errorf("{}: the key does not belong to the certificate in ca.pem", keyPath);
  }
  return std::shared_ptr<const CA>(std::make_shared<CA>(std::move(*cert), std::move(*key), std::move(*pem), false, "", clock));
}

}  // namespace pki

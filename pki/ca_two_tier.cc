// Loading the two-tier CA: an intermediate under an offline root.
#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/fs.h"
#include "pki/ca.h"
#include "pki/certs.h"

namespace pki {

namespace crypto = base::crypto;

// Reads the intermediate's key and certificate, proves the certificate against the root and then
// the key against the certificate. Nothing is written, so a failed load leaves the folder as it
// was.
base::Result<std::shared_ptr<const CA>> loadTwoTier(const std::string& folder, std::string_view rootPEM,
                                                    const base::Clock& clock) {
  auto key = base::fs::ReadFile(base::fs::Join(folder, "ca.key"));
  if (!key) {
    return base::Wrapf(key.error(), "two-tier CA: {} (create it with: garnock intermediate)", key.error().message());
  }
  // Clears the key on every early return. It is declared after the key it refers to, so it is
  // destroyed first, while that string still exists.
  struct Wiper {
    std::string& s;
    bool keep = false;
    ~Wiper() {
      if (!keep) crypto::Wipe(s);
    }
  } wipe{*key};
  auto pem = base::fs::ReadFile(base::fs::Join(folder, "ca.pem"));
  if (!pem) return pem.error();
  auto cert = ParseCertPEM(*pem);
  if (!cert) return cert.error();
  crypto::CertPool roots = PoolFromPEM(rootPEM);
  if (roots.empty()) return base::Error("bad root.pem");
  crypto::VerifyOptions opts;
  opts.roots = &roots;
  opts.at = clock.Now();
  if (auto ok = crypto::VerifyChain(*cert, opts); !ok) {
    return base::Wrapf(ok.error(), "intermediate CA does not chain to root.pem (or has expired): {}",
                       ok.error().message());
  }
  // The size test must come first, as substr(32) throws on a shorter string. Bytes 32 to 63 of the
  // private key are its public half.
  if (key->size() != crypto::kEd25519PrivateKeySize || !cert->hasEd25519Key() ||
      !crypto::ConstantTimeEqual(key->substr(32), cert->ed25519PublicKey())) {
    return base::Error("ca.key does not match ca.pem");
  }
  // The legacy certificate joins the bundle after the chain check, so it cannot vouch for the
  // intermediate. If its file cannot be read, the bundle is the root alone.
  std::string bundle(rootPEM);
  if (auto legacy = base::fs::ReadFile(base::fs::Join(folder, "legacy-ca.pem"))) {
    auto old = ParseCertPEM(*legacy);
    if (!old || !old->isCA() || !crypto::SignedBy(*old, *old)) {
      return base::Error("legacy-ca.pem is not a self-signed CA certificate");
    }
    bundle += "\n" + *legacy;
  }
  wipe.keep = true;
  return std::shared_ptr<const CA>(
      std::make_shared<CA>(std::move(*cert), std::move(*key), std::move(bundle), true, std::move(*pem), clock));
}

}  // namespace pki

/*
 * Creates a root CA whose private key survives only as shares of its seed, and rebuilds that key
 * for single operations. NewIntermediate and RootSign both go through rootKey, which proves the
 * rebuilt key against the root certificate before handing it over. Secrets are wiped by scope
 * guards, or by hand where a key would otherwise pass to the caller. The intermediate's key is the
 * one private key returned whole to be kept.
 */
#include "pki/root.h"

#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/crypto/pem.h"
#include "pki/ca.h"
#include "pki/certs.h"
#include "pki/peer.h"
#include "pki/shamir.h"

namespace pki {

namespace crypto = base::crypto;

namespace {

// Wipes a buffer when the scope ends, whichever way it ends.
struct WipeOnExit {
  // A reference, so the guard must be declared after its string: it is then destroyed first, while
  // the buffer still exists.
  std::string& s;
  ~WipeOnExit() { crypto::Wipe(s); }
};

// A null issuer with the subject's own key as signer gives a self-signed root. The common name
// ends in the ID of the subject's key.
base::Result<crypto::Certificate> caCertificate(std::string_view cn, base::Time from, base::Time until, int pathLen,
                                                std::string_view pub, const crypto::Certificate* issuer,
                                                std::string_view signer) {
  crypto::CertificateTemplate t;
  t.serialNumber = serial();
  t.commonName = std::string(cn) + ID(pub);
  t.notBefore = from;
  t.notAfter = until;
  t.isCA = true;
  t.maxPathLen = pathLen;
  t.keyUsage = crypto::kKeyUsageDigitalSignature | crypto::kKeyUsageCertSign;
  return crypto::CreateCertificate(t, pub, issuer, signer);
}

}  // namespace

base::Result<NewRootResult> NewRoot(int shares, int threshold, base::Duration lifetime, const base::Clock& clock) {
  std::string key = crypto::Ed25519GenerateKey();
  WipeOnExit wipeKey{key};
  base::Time now = clock.Now();
  std::string pub(crypto::Ed25519PublicOf(key));
  // Path length 1 lets the root have one level of CA beneath it; the intermediate gets 0 and can
  // issue only end certificates.
  auto cert = caCertificate("gpu-tamsel root ", now - base::kHour, now + lifetime, 1, pub, nullptr, key);
  if (!cert) return cert.error();
  // The seed is a second copy of the secret and needs its own guard. The public half need not be
  // shared, as rootKey derives it again from the seed.
  std::string seed = key.substr(0, crypto::kEd25519SeedSize);
  WipeOnExit wipeSeed{seed};
  auto split = Split(seed, shares, threshold);
  if (!split) return split.error();
  return NewRootResult{crypto::PEMEncode("CERTIFICATE", cert->der()), std::move(*split)};
}

base::Result<RootKey> rootKey(const std::vector<std::string>& shares, std::string_view rootPEM) {
  auto cert = ParseCertPEM(rootPEM);
  if (!cert) return cert.error();
  auto seed = Combine(shares);
  if (!seed) return seed.error();
  WipeOnExit wipeSeed{*seed};
  if (seed->size() != crypto::kEd25519SeedSize) return base::Error("shares do not hold a root key");
  auto key = crypto::Ed25519KeyFromSeed(*seed);
  if (!key) return key.error();
  // A seed of the right length can still be the wrong one; comparing public keys is what shows it.
  if (!cert->hasEd25519Key() || !crypto::ConstantTimeEqual(crypto::Ed25519PublicOf(*key), cert->ed25519PublicKey())) {
    // The key has no scope guard because success moves it to the caller, so this path wipes it by
    // hand.
    crypto::Wipe(*key);
    return base::Errorf("the {} shares given do not rebuild this root's key", shares.size());
  }
  return RootKey{std::move(*key), std::move(*cert)};
}

base::Result<NewIntermediateResult> NewIntermediate(const std::vector<std::string>& shares, std::string_view rootPEM,
                                                    base::Duration lifetime, const base::Clock& clock) {
  auto root = rootKey(shares, rootPEM);
  if (!root) return root.error();
  WipeOnExit wipeRoot{root->key};
  base::Time now = clock.Now();
  // With 60 days left on the root, a 90-day intermediate is refused before any key is made; ending
  // at the same moment as the root is allowed.
  if (now + lifetime > root->cert.notAfter()) return base::Error("intermediate would outlive the root");
  std::string key = crypto::Ed25519GenerateKey();
  auto cert = caCertificate("gpu-tamsel intermediate ", now - base::kMinute * 5, now + lifetime, 0,
                            crypto::Ed25519PublicOf(key), &root->cert, root->key);
  if (!cert) {
    crypto::Wipe(key);
    return cert.error();
  }
  return NewIntermediateResult{std::move(key), crypto::PEMEncode("CERTIFICATE", cert->der())};
}

base::Result<std::string> RootSign(const std::vector<std::string>& shares, std::string_view rootPEM,
                                   std::string_view message) {
  auto root = rootKey(shares, rootPEM);
  if (!root) return root.error();
  WipeOnExit wipeRoot{root->key};
  // The signature is computed before the guard runs, so the key is wiped only after its use.
  return crypto::Ed25519Sign(root->key, message);
}

}  // namespace pki

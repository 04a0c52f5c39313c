// The controller's certificate authority.
//
// The controller loads its authority once at start from its TLS folder, creating a
// single-tier CA the first time ("ca.key": the 64 raw key bytes, owner-only; "ca.pem": the
// certificate), and from then on issues every component certificate with it and signs the
// lists and manifests that components check with VerifyCASigned or VerifyChainSigned.
// An existing "ca.key" is never replaced.
//
//   auto ca = pki::LoadOrCreateCA(tlsDir);
//   if (!ca) return ca.error().wrap("tls");
//   auto pem = (*ca)->Issue(publicKey, "node", base::kHour * 720);
//
// A CA is read-only after loading, so many request handlers may issue and sign at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/crypto/x509.h"
#include "base/error.h"
#include "base/time.h"

namespace pki {

class CA {
 public:
  // `key` is the issuing CA's 64-byte private key; `chain` the PEM appended to every
  // issued certificate (empty for a single-tier CA).
  CA(base::crypto::Certificate cert, std::string key, std::string pem, bool twoTier, std::string chain,
     const base::Clock& clock = base::SystemClock());
  ~CA();
  CA(const CA&) = delete;
  CA& operator=(const CA&) = delete;

  // The issuing CA's certificate (the single-tier CA itself, or the intermediate).
  const base::crypto::Certificate Cert;
  // The trust bundle components must trust, as PEM text.
  const std::string PEM;
  const bool TwoTier;

  // A component certificate for a 32-byte Ed25519 key, as PEM followed by the chain.
  base::Result<std::string> Issue(std::string_view publicKey, std::string_view role, base::Duration lifetime) const;
  // The Ed25519 signature of `message` with the issuing key.
  base::Result<std::string> Sign(std::string_view message) const;
  struct ChainedSignature {
    std::string signature;
    std::string chain;  // PEM: what a verifier holding only the root needs beside it
  };
  base::Result<ChainedSignature> SignChained(std::string_view message) const;
  const std::string& chain() const { return chain_; }

 private:
  std::string key_;
  const std::string chain_;
  const base::Clock& clock_;
};

// Loads the CA of a TLS folder, or creates a single-tier one when the folder holds no
// "ca.key". A folder with "root.pem" holds a two-tier CA, loaded by loadTwoTier; no new
// CA is ever made there.
base::Result<std::shared_ptr<const CA>> LoadOrCreateCA(const std::string& folder,
                                                       const base::Clock& clock = base::SystemClock());

// The intermediate of a two-tier folder ("ca.pem", "ca.key") under `rootPEM`, checked to
// chain to the root now and to match its key. An earlier single-tier CA in
// "legacy-ca.pem" joins the trust bundle, so what it issued stays trusted.
base::Result<std::shared_ptr<const CA>> loadTwoTier(const std::string& folder, std::string_view rootPEM,
                                                    const base::Clock& clock = base::SystemClock());

// A random serial number below 2^127, as big-endian bytes.
std::string serial();

}  // namespace pki

// Certificates as PEM text, chain checks, and signatures made by the authority.
//
// A peer's chain (DER, as presented in a TLS handshake) is checked against a trust pool
// with `verifyChainAt`, which also reads the peer's role and ID; `leafFor` turns a key
// and its certificate PEM into what a TLS connection presents. Signed lists and manifests
// are checked with `VerifyCASigned` (signed by a CA of the bundle itself) or
// `VerifyChainSigned` (signed by an intermediate that travels beside the signature).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/x509.h"
#include "base/error.h"
#include "base/http/tls.h"
#include "base/time.h"
#include "pki/peer.h"

namespace pki {

// Every certificate of the PEM text in order; blocks of other types are skipped. No
// certificate at all: "no certificate PEM block".
base::Result<std::vector<base::crypto::Certificate>> ParseCertsPEM(std::string_view pem);
// The first PEM block, which must be a certificate.
base::Result<base::crypto::Certificate> ParseCertPEM(std::string_view pem);

// A trust pool made of every certificate in the PEM text (possibly none).
base::crypto::CertPool PoolFromPEM(std::string_view pem);

// The outcome of a chain check: the peer when it passed, the parsed leaf whenever the
// first certificate parsed (also when the check failed), and the failure.
struct ChainCheck {
  Peer peer;
  std::optional<base::crypto::Certificate> leaf;
  std::optional<base::Error> err;
};

// Checks a presented chain (the leaf first, then intermediates) against `pool` for the
// one extended key usage at `at`; no host name is checked.
ChainCheck verifyChainAt(const std::vector<std::string>& presented, const base::crypto::CertPool& pool,
                         base::crypto::ExtKeyUsage usage, base::Time at);
ChainCheck verifyChain(const std::vector<std::string>& presented, const base::crypto::CertPool& pool,
                       base::crypto::ExtKeyUsage usage);

// A component's TLS certificate: the chain and key for handshakes, and the parsed leaf.
struct TLSCert {
  std::shared_ptr<const base::http::TLSCertificate> tls;
  base::crypto::Certificate leaf;
};

struct Leaf {
  std::shared_ptr<const TLSCert> cert;
  Peer peer;
};

// The TLS certificate of a 64-byte private key and its certificate PEM (the component
// certificate, then any chain certificates).
base::Result<Leaf> leafFor(std::string_view privateKey, std::string_view certPEM);

// Succeeds when a CA certificate of `bundle` made the Ed25519 `signature` of `message`.
base::Result<void> VerifyCASigned(std::string_view bundle, std::string_view message, std::string_view signature);

// Like VerifyCASigned when `signerPEM` is empty; otherwise the signer certificate must
// chain to `anchors` (at the current time), be a CA, and have made the signature.
base::Result<void> VerifyChainSigned(std::string_view anchors, std::string_view signerPEM, std::string_view message,
                                     std::string_view signature);

}  // namespace pki

/*
 * Turns PEM text and presented DER chains into checked certificates, peers and signature verdicts.
 * ParseCertsPEM, ParseCertPEM and PoolFromPEM feed the rest: the pool is what a chain must end in,
 * and the parsed list is what leafFor presents. A presented chain passes the x509 check before
 * PeerOf reads its identity. Signature checks either try each certificate of a bundle or first tie
 * a separate signer to the anchors.
 */
#include "pki/certs.h"

#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/crypto/pem.h"

namespace pki {

namespace crypto = base::crypto;

// PEMDecode moves the local view past each block it returns, which is what ends the loop; the
// caller's view is unchanged. A successful result has at least one certificate, so leafFor can
// take the front without a test.
base::Result<std::vector<crypto::Certificate>> ParseCertsPEM(std::string_view pem) {
  std::vector<crypto::Certificate> out;
  while (auto block = crypto::PEMDecode(pem)) {
    if (block->type != "CERTIFICATE") continue;
    auto cert = crypto::Certificate::Parse(block->bytes);
    if (!cert) return cert.error();
    out.push_back(std::move(*cert));
  }
  if (out.empty()) return base::Error("no certificate PEM block");
  return out;
}

base::Result<crypto::Certificate> ParseCertPEM(std::string_view pem) {
  auto block = crypto::PEMDecode(pem);
  if (!block || block->type != "CERTIFICATE") return base::Error("no certificate PEM block");
  return crypto::Certificate::Parse(block->bytes);
}

// Unlike ParseCertsPEM, this drops certificates that do not parse. Bad text therefore shows up as
// an empty pool, which callers must test for.
crypto::CertPool PoolFromPEM(std::string_view pem) {
  crypto::CertPool pool;
  while (auto block = crypto::PEMDecode(pem)) {
    if (block->type != "CERTIFICATE") continue;
    if (auto cert = crypto::Certificate::Parse(block->bytes)) pool.Add(*cert);
  }
  return pool;
}

ChainCheck verifyChainAt(const std::vector<std::string>& presented, const crypto::CertPool& pool,
                         crypto::ExtKeyUsage usage, base::Time at) {
  ChainCheck out;
  if (presented.empty()) {
    out.err = base::Error("no certificate presented");
    return out;
  }
  auto leaf = crypto::Certificate::Parse(presented[0]);
  if (!leaf) {
    out.err = leaf.error();
    return out;
  }
  // Stored before the chain is verified, so a caller can still tell who was refused.
  out.leaf = *leaf;
  crypto::VerifyOptions opts;
  opts.roots = &pool;
  opts.at = at;
  opts.usage = usage;
  // For a component followed by its intermediate, index 1 alone lands here. The intermediates help
  // to build a path but are not trusted by themselves.
  for (size_t i = 1; i < presented.size(); i++) {
    auto c = crypto::Certificate::Parse(presented[i]);
    if (!c) {
      out.err = c.error();
      return out;
    }
    opts.intermediates.push_back(std::move(*c));
  }
  if (auto ok = crypto::VerifyChain(*leaf, opts); !ok) {
    out.err = ok.error();
    return out;
  }
  auto peer = PeerOf(*leaf);
  if (!peer) {
    out.err = peer.error();
    return out;
  }
  out.peer = std::move(*peer);
  return out;
}

ChainCheck verifyChain(const std::vector<std::string>& presented, const crypto::CertPool& pool,
                       crypto::ExtKeyUsage usage) {
  return verifyChainAt(presented, pool, usage, base::SystemClock().Now());
}

base::Result<Leaf> leafFor(std::string_view privateKey, std::string_view certPEM) {
  auto certs = ParseCertsPEM(certPEM);
  if (!certs) return certs.error();
  const crypto::Certificate& leaf = certs->front();
  auto peer = PeerOf(leaf);
  if (!peer) return peer.error();
  // The length is tested before the public key is derived from the private one.
  if (privateKey.size() != crypto::kEd25519PrivateKeySize ||
      !crypto::ConstantTimeEqual(leaf.ed25519PublicKey(), crypto::Ed25519PublicOf(privateKey))) {
    return base::Error("certificate is for a different key");
  }
  std::vector<std::string> chain;
  for (const auto& c : *certs) chain.push_back(c.der());
  auto tls = base::http::TLSCertificate::New(std::move(chain), privateKey);
  if (!tls) return tls.error();
  return Leaf{std::make_shared<const TLSCert>(TLSCert{*tls, leaf}), *peer};
}

base::Result<void> VerifyCASigned(std::string_view bundle, std::string_view message, std::string_view signature) {
  // Tells a bundle without certificates apart from one whose certificates did not make the
  // signature.
  bool seen = false;
  while (auto block = crypto::PEMDecode(bundle)) {
    if (block->type != "CERTIFICATE") continue;
    auto cert = crypto::Certificate::Parse(block->bytes);
    if (!cert) return cert.error();
    seen = true;
    if (cert->hasEd25519Key() && crypto::Ed25519Verify(cert->ed25519PublicKey(), message, signature)) {
      return base::Ok();
    }
  }
  return base::Error(seen ? "not signed by this CA" : "no certificate in the CA PEM");
}

base::Result<void> VerifyChainSigned(std::string_view anchors, std::string_view signerPEM, std::string_view message,
                                     std::string_view signature) {
  if (signerPEM.empty()) return VerifyCASigned(anchors, message, signature);
  auto signer = ParseCertPEM(signerPEM);
  if (!signer) return signer.error();
  crypto::CertPool pool = PoolFromPEM(anchors);
  if (pool.empty()) return base::Error("bad trust anchor");
  crypto::VerifyOptions opts;
  opts.roots = &pool;
  if (auto ok = crypto::VerifyChain(*signer, opts); !ok) {
    return base::Wrapf(ok.error(), "signer does not chain to the trust anchor: {}", ok.error().message());
  }
  // Needed after the chain check, because an ordinary component certificate chains to the anchors
  // too.
  if (!signer->isCA()) return base::Error("signer is not a CA");
  if (!signer->hasEd25519Key() || !crypto::Ed25519Verify(signer->ed25519PublicKey(), message, signature)) {
    return base::Error("not signed by this CA");
  }
  return base::Ok();
}

}  // namespace pki

/*
 * Mints a throw-away CA and a server certificate under it, each with a fresh key and about a day
 * of validity. NewAuthority signs the CA with its own key, signs the leaf with that same key, then
 * packs both as PEM and as a ready server configuration. The CA's private key is not returned, so
 * nothing more can be issued under it. NewTLSForProgram wraps this for programs that pass the CA
 * certificate on through a file.
 */
#include "testing/standin/authority.h"

#include <utility>

#include <fmt/format.h>

#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/crypto/pem.h"
#include "base/crypto/x509.h"
#include "base/encoding.h"
#include "base/fs.h"

namespace standin {

base::Result<Authority> NewAuthority(std::string_view name, std::vector<std::string> dnsNames) {
  namespace crypto = base::crypto;
  const base::Time now = base::SystemClock().Now();
  std::string caKey = crypto::Ed25519GenerateKey();
  crypto::CertificateTemplate ct;
  const std::string tag = base::HexEncode(crypto::RandomBytes(4));
  ct.serialNumber = "\x01";
  ct.commonName = fmt::format("{} CA {}", name, tag);
  ct.notBefore = now - base::kHour;
  ct.notAfter = now + base::kHour * 24;
  ct.isCA = true;
  ct.maxPathLen = 0;
  ct.keyUsage = crypto::kKeyUsageCertSign;
  auto ca = crypto::CreateCertificate(ct, crypto::Ed25519PublicOf(caKey), nullptr, caKey);
  if (!ca) return ca.error();

  std::string key = crypto::Ed25519GenerateKey();
  crypto::CertificateTemplate lt;
  lt.serialNumber = crypto::RandomBytes(8);
  // A DER integer is signed, so a set top bit would make the serial negative: 0x9c becomes 0x1c
  // here.
  lt.serialNumber[0] &= 0x7f;
  lt.commonName = std::string(name);
  lt.notBefore = now - base::kMinute;
  lt.notAfter = now + base::kHour * 24;
  lt.keyUsage = crypto::kKeyUsageDigitalSignature;
  lt.extKeyUsage = {crypto::ExtKeyUsage::ServerAuth};
  lt.dnsNames = std::move(dnsNames);
  lt.ipAddresses = {"127.0.0.1", "::1"};
  auto leaf = crypto::CreateCertificate(lt, crypto::Ed25519PublicOf(key), &*ca, caKey);
  if (!leaf) return leaf.error();
  auto tlsCert = base::http::TLSCertificate::New({leaf->der()}, key);
  if (!tlsCert) return tlsCert.error();

  Authority out;
  out.caPEM = crypto::PEMEncode("CERTIFICATE", ca->der());
  out.tls.minVersion = base::http::TLSVersion::TLS12;
  // The callback holds its own copy of c, so it outlives this function's locals.
  out.tls.certificate = [c = *tlsCert] { return c; };
  out.certPEM = crypto::PEMEncode("CERTIFICATE", leaf->der());
  // PKCS #8 of an Ed25519 key is a fixed prefix and the 32-byte seed (RFC 8410).
  out.keyPEM = crypto::PEMEncode("PRIVATE KEY", std::string("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16) +
                                                    key.substr(0, 32));
  return out;
}

base::Result<base::http::TLSServerConfig> NewTLSForProgram(std::string_view name, const std::string& caOut) {
  auto auth = NewAuthority(name);
  if (!auth) return auth.error();
  // A failed write fails the call, so a caller that gets a configuration can count on the file
  // being there.
  if (!caOut.empty()) BASE_RETURN_IF_ERROR(base::fs::WriteAtomic(caOut, auth->caPEM));
  return std::move(auth->tls);
}

}  // namespace standin

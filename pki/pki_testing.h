// Helpers for the pki tests: certificates with chosen contents, and openssl runs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/pem.h"
#include "base/crypto/x509.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/proc.h"
#include "pki/ca.h"
#include "pki/certs.h"
#include "pki/identity.h"
#include "pki/peer.h"

namespace pki::testing {

// A fresh identity of `role` under `ca`, valid for an hour; null when issuing fails.
inline std::shared_ptr<Identity> member(const CA& ca, const std::string& role) {
  const std::string key = base::crypto::Ed25519GenerateKey();
  auto cert = ca.Issue(base::crypto::Ed25519PublicOf(key), role, base::kHour);
  if (!cert) return nullptr;
  auto id = NewIdentity(key, *cert, ca.PEM);
  return id ? *id : nullptr;
}

// A certificate with exactly the given URIs for `pub`, issued by `ca`.
inline base::crypto::Certificate withURIs(const CA& ca, const std::string& caKey, std::string_view pub,
                                          std::vector<std::string> uris) {
  base::crypto::CertificateTemplate t;
  t.serialNumber = serial();
  t.commonName = "test";
  t.notBefore = base::SystemClock().Now() - base::kHour;
  t.notAfter = base::SystemClock().Now() + base::kHour;
  t.keyUsage = base::crypto::kKeyUsageDigitalSignature;
  t.extKeyUsage = {base::crypto::ExtKeyUsage::ServerAuth, base::crypto::ExtKeyUsage::ClientAuth};
  t.uris = std::move(uris);
  auto c = base::crypto::CreateCertificate(t, pub, &ca.Cert, caKey);
  if (!c) abort();
  return *c;
}

// A CA certificate and key: a root, or an intermediate under `parent`.
struct KeyedCert {
  std::string key;
  base::crypto::Certificate cert;
};
inline KeyedCert makeCA(std::string name, int pathLen, const KeyedCert* parent = nullptr) {
  std::string key = base::crypto::Ed25519GenerateKey();
  base::crypto::CertificateTemplate t;
  t.serialNumber = serial();
  t.commonName = std::move(name);
  t.notBefore = base::SystemClock().Now() - base::kHour;
  t.notAfter = base::SystemClock().Now() + base::kHour * 24 * 30;
  t.isCA = true;
  t.maxPathLen = pathLen;
  t.keyUsage = base::crypto::kKeyUsageCertSign | base::crypto::kKeyUsageDigitalSignature;
  auto c = base::crypto::CreateCertificate(t, base::crypto::Ed25519PublicOf(key), parent ? &parent->cert : nullptr,
                                           parent ? parent->key : key);
  if (!c) abort();
  return {key, *c};
}

inline std::string pemOf(const base::crypto::Certificate& c) { return base::crypto::PEMEncode("CERTIFICATE", c.der()); }

// The DER of every certificate in the PEM text, as a TLS peer presents them.
inline std::vector<std::string> ders(const std::string& pem) {
  std::vector<std::string> out;
  auto certs = ParseCertsPEM(pem);
  if (!certs) return out;
  for (const auto& c : *certs) out.push_back(c.der());
  return out;
}

// The PKCS#8 PEM of a 64-byte Ed25519 private key, for the openssl command.
inline std::string keyPEM(std::string_view key) {
  return base::crypto::PEMEncode("PRIVATE KEY",
                                 *base::HexDecode("302e020100300506032b657004220420") + std::string(key.substr(0, 32)));
}

// Runs openssl with the arguments; its standard output and error together.
inline base::proc::RunResult openssl(std::vector<std::string> args, std::string input = "") {
  base::proc::Command cmd;
  cmd.path = "openssl";
  cmd.args = std::move(args);
  cmd.output = base::proc::Output::kCombined;
  if (!input.empty()) {
    cmd.input = base::proc::Input::kBytes;
    cmd.stdinBytes = std::move(input);
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::kSecond * 30);
  auto r = base::proc::Run(ctx, cmd);
  cancel();
  return r;
}

}  // namespace pki::testing

// Test support: what a test needs to run the ledger stand-in over mutual TLS: a test CA
// made in a temporary folder, the ledger's own certificate (role "ledger") issued by it,
// the stand-in's flags naming those files, and identities of any role from the same CA.
//
//   standin::ledger::TLSFiles tls;
//   auto ledger = standin::Start(LEDGER_STANDIN, tls.args);
//   auto client = tls.identity("node")->HTTPClient(pki::ExpectRole("ledger"));
//   client->Post(ctx, "https://127.0.0.1:" + std::to_string(ledger->port) + "/v1/attestations", ...);
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto/ed25519.h"
#include "base/fs.h"
#include "pki/ca.h"
#include "pki/identity.h"

namespace standin::ledger {

struct TLSFiles {
  TLSFiles() {
    auto made = pki::LoadOrCreateCA(dir.path());
    if (!made) std::abort();
    ca = *made;
    const std::string key = base::crypto::Ed25519GenerateKey();
    auto cert = ca->Issue(base::crypto::Ed25519PublicOf(key), "ledger", base::kHour);
    if (!cert || !base::fs::WriteAtomic(dir.Path("ledger.pem"), *cert, 0600) ||
        !base::fs::WriteAtomic(dir.Path("ledger.key"), key, 0600) ||
        !base::fs::WriteAtomic(dir.Path("bundle.pem"), ca->PEM, 0600)) {
      std::abort();
    }
    args = {"-tls-cert", dir.Path("ledger.pem"), "-tls-key", dir.Path("ledger.key"), "-tls-roots",
            dir.Path("bundle.pem")};
  }

  // A new component of `role` holding a certificate from the same CA.
  std::shared_ptr<pki::Identity> identity(const std::string& role) const {
    const std::string key = base::crypto::Ed25519GenerateKey();
    auto cert = ca->Issue(base::crypto::Ed25519PublicOf(key), role, base::kHour);
    if (!cert) std::abort();
    auto id = pki::NewIdentity(key, *cert, ca->PEM);
    if (!id) std::abort();
    return *id;
  }

  base::fs::TempDir dir;
  std::shared_ptr<const pki::CA> ca;
  std::vector<std::string> args;  // ledger_standin's TLS flags
};

}  // namespace standin::ledger

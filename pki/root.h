// The offline root and the intermediate CA under it.
//
// The root's private key exists only while a ceremony runs: NewRoot makes it, splits its
// 32-byte seed into key shares for different keepers and wipes it; a quorum of shares
// rebuilds it for the moment it takes to issue the next intermediate or to sign a
// manifest. Only the root certificate ("root.pem") lasts. The controller issues day to
// day with the intermediate ("ca.pem", "ca.key"), which expires long before the root, so
// a stolen controller's CA is worth little for long.
//
//   auto root = pki::NewRoot(5, 3, base::kHour * 24 * 3650);        // root.pem + 5 shares
//   auto inter = pki::NewIntermediate(threeShares, root->pem, base::kHour * 24 * 90);
//
// Every buffer that held the root key or its seed is wiped on every path.
#pragma once

#include <string>
#include <vector>

#include "base/crypto/x509.h"
#include "base/error.h"
#include "base/time.h"

namespace pki {

struct NewRootResult {
  std::string pem;                  // the root certificate
  std::vector<std::string> shares;  // share texts of the root seed, indices 1 to n
};
// A self-signed root valid for `lifetime`, its key split into `shares` with `threshold`.
base::Result<NewRootResult> NewRoot(int shares, int threshold, base::Duration lifetime,
                                    const base::Clock& clock = base::SystemClock());

struct RootKey {
  std::string key;  // 64 bytes; the caller wipes it
  base::crypto::Certificate cert;
};
// The root's private key rebuilt from share texts, checked against the root certificate.
base::Result<RootKey> rootKey(const std::vector<std::string>& shares, std::string_view rootPEM);

struct NewIntermediateResult {
  std::string key;  // 64 bytes: "ca.key"
  std::string pem;  // the intermediate certificate: "ca.pem"
};
// An intermediate CA for `lifetime`, signed by the root the shares rebuild; it may not
// outlive the root.
base::Result<NewIntermediateResult> NewIntermediate(const std::vector<std::string>& shares, std::string_view rootPEM,
                                                    base::Duration lifetime,
                                                    const base::Clock& clock = base::SystemClock());

// The root's Ed25519 signature of `message` (root-signed model manifests).
base::Result<std::string> RootSign(const std::vector<std::string>& shares, std::string_view rootPEM,
                                   std::string_view message);

}  // namespace pki

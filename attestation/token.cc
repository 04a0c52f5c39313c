/*
 * Writes and reads tokens as JSON, signs claims and counts the verifiers whose signatures hold.
 * Sign and Signers both work on Claims.Canonical(), so a signature holds only while those bytes
 * stay the same. The end-to-end key is outside them and is checked by hash.
 */
#include "attestation/token.h"

#include <set>

#include "base/crypto/ed25519.h"
#include "base/json_write.h"

namespace attestation {

using base::json::Put;
using base::json::PutUnlessEmpty;

nlohmann::ordered_json Token::ToJSON() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  Put(o, "claims", Claims);
  Put(o, "sigs", Sigs);
  PutUnlessEmpty(o, "e2e_pub", E2E);
  return o;
}

void Token::ReadJSON(const base::json::Reader& r) {
  r.get("claims", Claims);
  r.get("sigs", Sigs);
  r.get("e2e_pub", E2E);
}

int Token::Signers(const VerifierKeys& keys) const {
  const std::string message = Claims.Canonical();
  // Holds views into Sigs, which doesn't change during the loop.
  std::set<std::string_view> counted;
  for (const Sig& s : Sigs) {
    auto key = keys.find(s.Verifier);
    if (key == keys.end() || counted.contains(s.Verifier)) continue;
    if (key->second.size() != base::crypto::kEd25519PublicKeySize) continue;
    // A name is recorded only once its signature holds, so a bad entry doesn't block a later good
    // one.
    if (base::crypto::Ed25519Verify(key->second, message, s.Signature)) counted.insert(s.Verifier);
  }
  return int(counted.size());
}

bool Token::KeyCommitted() const { return E2E && !Claims.E2EKey.empty() && E2E->Hash() == Claims.E2EKey; }

base::Result<Sig> Sign(const Claims& claims, std::string_view verifier, std::string_view privateKey) {
  auto signature = base::crypto::Ed25519Sign(privateKey, claims.Canonical());
  if (!signature) return signature.error().wrap("attestation: signing claims");
  return Sig{.Verifier = std::string(verifier), .Signature = std::move(*signature)};
}

}  // namespace attestation

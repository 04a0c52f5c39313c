#include "client/update/signed_doc.h"

#include "base/crypto/ed25519.h"
#include "base/encoding.h"

namespace client {

SignedFault OpenSigned(const std::vector<std::string>& keys, std::string_view document, std::string_view signature,
                       std::string& bytes) {
  auto body = base::Base64Decode(document);
  if (!body) return SignedFault::kUnreadable;
  auto sig = base::Base64Decode(signature);
  if (!sig || sig->size() != base::crypto::kEd25519SignatureSize) return SignedFault::kUnreadableSignature;
  bytes = std::move(*body);
  for (const std::string& key : keys) {
    if (base::crypto::Ed25519Verify(key, bytes, *sig)) return SignedFault::kNone;
  }
  return SignedFault::kNotSigned;
}

}  // namespace client

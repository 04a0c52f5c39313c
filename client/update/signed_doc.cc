/*
 * Decodes the document and its signature, then tries the keys in turn; the caller gets the very
 * buffer that was verified, so no second decoding can differ from it.
 */
#include "client/update/signed_doc.h"

#include "base/crypto/ed25519.h"
#include "base/encoding.h"

namespace client {

base::Result<std::string> OpenSigned(const std::vector<std::string>& keys, std::string_view document,
                                     std::string_view signature, const SignedFaults& faults) {
  auto body = base::Base64Decode(document);
  if (!body) return base::Error(std::string(faults.unreadable));
  auto sig = base::Base64Decode(signature);
  if (!sig || sig->size() != base::crypto::kEd25519SignatureSize) {
    return base::Error(std::string(faults.unreadableSignature));
  }
  // With no keys at all the loop is skipped and the answer is notSigned.
  for (const std::string& key : keys) {
    if (base::crypto::Ed25519Verify(key, *body, *sig)) return std::move(*body);
  }
  return base::Error(std::string(faults.notSigned));
}

}  // namespace client

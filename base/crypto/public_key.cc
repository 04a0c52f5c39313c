/*
 * Parses public keys with OpenSSL: the PEM path only finds the right block and hands its bytes to
 * the DER path, where publicKeyOf sorts out the kind.
 */
#include "base/crypto/public_key.h"

#include <openssl/x509.h>

#include "base/crypto/openssl_internal.h"
#include "base/crypto/pem.h"

namespace base::crypto {

Result<PublicKey> ParsePublicKey(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::PKeyPtr pkey(d2i_PUBKEY(nullptr, &p, long(der.size())));
  if (!pkey) return Error("malformed public key");
  // d2i_PUBKEY moves p past what it consumed, so anything left before the end is trailing data.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Error("trailing data after public key");
  }
  return publicKeyOf(pkey.get());
}

Result<PublicKey> ParsePublicKeyPEM(std::string_view text) {
  // Each PEMDecode call advances text, so blocks of other types are skipped.
  while (auto block = PEMDecode(text)) {
    if (block->type == "PUBLIC KEY") return ParsePublicKey(block->bytes);
  }
  return Error("no PEM block \"PUBLIC KEY\" found");
}

}  // namespace base::crypto

// Public keys in the standard X.509 form (SubjectPublicKeyInfo), as DER or in a PEM block
// of type "PUBLIC KEY": which kind of key it is, and the key itself where this library can
// use it.
//
//   auto key = base::crypto::ParsePublicKeyPEM(text);
//   if (key && key->ecdsa) ok = key->ecdsa->Verify(digest, r, s);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/crypto/ecdsa.h"
#include "base/crypto/x509.h"
#include "base/error.h"

namespace base::crypto {

struct PublicKey {
  KeyKind kind = KeyKind::Other;
  std::string ed25519;               // the 32 bytes when the key is Ed25519
  std::optional<ECPublicKey> ecdsa;  // when the key is ECDSA on P-256 or P-384
};

// One DER SubjectPublicKeyInfo; trailing bytes are an error.
Result<PublicKey> ParsePublicKey(std::string_view der);
// The first "PUBLIC KEY" block of a PEM text; none is an error.
Result<PublicKey> ParsePublicKeyPEM(std::string_view text);

}  // namespace base::crypto

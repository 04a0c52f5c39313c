// Elliptic-curve Diffie-Hellman on NIST P-256 with raw keys: the private key is the 32-byte
// big-endian scalar, the public key the 65-byte uncompressed point (0x04, X, Y), which is
// the form browsers' WebCrypto exports as "raw".
//
//   std::string sk = P256GenerateScalar();
//   std::string pk = *P256PublicOf(sk);
//   auto shared = P256ECDH(sk, peerPublic);  // the 32-byte X coordinate of sk * peer
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/crypto/ecdsa.h"
#include "base/error.h"

namespace base::crypto {

inline constexpr size_t kP256ScalarSize = 32;
inline constexpr size_t kP256PublicKeySize = 65;

// A fresh scalar from the secure random source, uniform in [1, n).
std::string P256GenerateScalar();
// The uncompressed public point of a scalar. Refuses a scalar of the wrong length, zero,
// or one not below the group order.
Result<std::string> P256PublicOf(std::string_view scalar);
// The point of a 65-byte uncompressed encoding, refused unless it lies on the curve.
Result<ECPublicKey> P256ParsePublic(std::string_view uncompressed);
// The shared secret: the X coordinate of scalar times the peer's point (a P-256 key).
Result<std::string> P256ECDH(std::string_view scalar, const ECPublicKey& peer);

}  // namespace base::crypto

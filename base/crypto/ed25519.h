// Ed25519 signing keys, as every identity of the system uses them.
//
// A private key is 64 bytes: the 32-byte seed followed by the 32-byte public key, the
// form that key files store.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::crypto {

inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;
inline constexpr size_t kEd25519SignatureSize = 64;

// A new 64-byte private key from the secure random source.
std::string Ed25519GenerateKey();
// The 64-byte private key of a 32-byte seed.
Result<std::string> Ed25519KeyFromSeed(std::string_view seed);
// The public key that a 64-byte private key carries (its last 32 bytes).
std::string_view Ed25519PublicOf(std::string_view privateKey);
// Signs with the seed of a 64-byte private key (plain Ed25519, no context, no pre-hash).
Result<std::string> Ed25519Sign(std::string_view privateKey, std::string_view message);
// A private key loaded once for many signatures: loading derives the public key, which
// costs as much as a signature. Safe for concurrent use.
class Ed25519Signer {
 public:
  static Result<Ed25519Signer> New(std::string_view privateKey);
  // The same signature as Ed25519Sign with the key.
  Result<std::string> Sign(std::string_view message) const;

 private:
  struct Key;
  explicit Ed25519Signer(std::shared_ptr<const Key> key) : key_(std::move(key)) {}
  std::shared_ptr<const Key> key_;
};

// False for a bad signature and for keys or signatures of the wrong length.
bool Ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace base::crypto

// ML-KEM-768 (FIPS 203), the module-lattice key-encapsulation mechanism.
//
// Plain functions over byte strings, so that HPKE's X-Wing and a TLS key-exchange group can
// both build on them. The deterministic forms take the randomness that the standard's
// internal algorithms take (d || z for key generation, m for encapsulation); the others draw
// it from the secure random source.
//
//   MLKEM768Keys keys = MLKEM768GenerateKey();
//   auto sent = MLKEM768Encapsulate(keys.encapsulationKey);     // sent->sharedSecret, ciphertext
//   auto ss = MLKEM768Decapsulate(keys.decapsulationKey, sent->ciphertext);
//
// Decapsulation runs in time independent of the secret key and of whether the ciphertext was
// genuine; a ciphertext that was tampered with yields the standard's implicit-rejection
// secret, not an error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::crypto {

inline constexpr size_t kMLKEM768EncapsulationKeySize = 1184;
inline constexpr size_t kMLKEM768DecapsulationKeySize = 2400;
inline constexpr size_t kMLKEM768CiphertextSize = 1088;
inline constexpr size_t kMLKEM768SharedSecretSize = 32;
inline constexpr size_t kMLKEM768SeedSize = 64;     // d || z
inline constexpr size_t kMLKEM768MessageSize = 32;  // m

struct MLKEM768Keys {
  std::string encapsulationKey;  // 1184 bytes, public
  std::string decapsulationKey;  // 2400 bytes, secret
};

struct KEMEncapsulation {
  std::string sharedSecret;
  std::string ciphertext;
};

MLKEM768Keys MLKEM768GenerateKey();
// Key generation from the 64-byte seed d || z (ML-KEM.KeyGen_internal).
Result<MLKEM768Keys> MLKEM768KeyFromSeed(std::string_view seed);

// Fails when the encapsulation key has the wrong length or a coefficient not below q (the
// standard's input check).
Result<KEMEncapsulation> MLKEM768Encapsulate(std::string_view encapsulationKey);
// Encapsulation with the 32-byte message m (ML-KEM.Encaps_internal).
Result<KEMEncapsulation> MLKEM768EncapsulateWith(std::string_view encapsulationKey, std::string_view m);

// Fails only on inputs of the wrong length or a decapsulation key whose embedded hash of
// the encapsulation key does not match.
Result<std::string> MLKEM768Decapsulate(std::string_view decapsulationKey, std::string_view ciphertext);

}  // namespace base::crypto

// X-Wing, the hybrid KEM of ML-KEM-768 and X25519 with a SHA3-256 combiner
// (draft-connolly-cfrg-xwing-kem), HPKE KEM 0x647A.
//
// The private key is a 32-byte seed from which both component keys are expanded; the
// public key is the ML-KEM-768 encapsulation key followed by the X25519 public key
// (1216 bytes), a ciphertext the ML-KEM-768 ciphertext followed by an X25519 share
// (1120 bytes). The shared secret is secure while either component is.
//
//   std::string sk = XWingGenerateKey();
//   std::string pk = *XWingPublicOf(sk);
//   auto sent = XWingEncapsulate(pk);
//   auto ss = XWingDecapsulate(sk, sent->ciphertext);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/crypto/mlkem768.h"
#include "base/error.h"

namespace base::crypto {

inline constexpr size_t kXWingPrivateKeySize = 32;
inline constexpr size_t kXWingPublicKeySize = 1216;
inline constexpr size_t kXWingCiphertextSize = 1120;
inline constexpr size_t kXWingSharedSecretSize = 32;
inline constexpr size_t kXWingEncapsulationSeedSize = 64;  // m for ML-KEM, then the X25519 key

std::string XWingGenerateKey();
Result<std::string> XWingPublicOf(std::string_view privateKey);
Result<KEMEncapsulation> XWingEncapsulate(std::string_view publicKey);
// Encapsulation with the draft's 64-byte encapsulation seed, for known answers.
Result<KEMEncapsulation> XWingEncapsulateWith(std::string_view publicKey, std::string_view seed);
// Fails only on inputs of the wrong length; a forged ciphertext yields an unrelated secret.
Result<std::string> XWingDecapsulate(std::string_view privateKey, std::string_view ciphertext);

}  // namespace base::crypto

// Envelopes sealed to a P-256 public key (version 1): ephemeral-static ECDH, HKDF-SHA256
// and AES-256-GCM. A hive host, a spawned helper's reply and the VM-share worker each hold
// a `SealKey` and publish its public half; anyone seals bytes to that half, binding them to
// their context through associated data, and only the key's holder opens them. The hive
// pages' script builds the same envelopes with WebCrypto.
//
//   auto key = agent::NewSealKey();
//   auto env = agent::Seal(key->Public(), "task key", aad);   // 94 bytes more than the text
//   auto text = key->Open(*env, aad);
//
// Envelope: 0x01, the sender's fresh uncompressed public key (65 bytes), the 12-byte nonce,
// then the ciphertext and its tag. The content key is HKDF-SHA256 of the ECDH X coordinate,
// salted with the fresh public key and the recipient's, info "hive-seal-v1".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace agent {

inline constexpr size_t kSealOverhead = 94;
inline constexpr size_t kSealPublicSize = 65;

class SealKey {
 public:
  SealKey(const SealKey&) = default;
  SealKey(SealKey&&) = default;
  SealKey& operator=(const SealKey&) = default;
  SealKey& operator=(SealKey&&) = default;
  ~SealKey();

  // The 32-byte private scalar.
  const std::string& Bytes() const { return scalar_; }
  // The 65-byte uncompressed public point.
  const std::string& Public() const { return public_; }
  // `Public` in unpadded base64url, 87 characters.
  std::string PublicB64() const;
  // The plaintext of an envelope sealed to this key with the same associated data.
  base::Result<std::string> Open(std::string_view envelope, std::string_view aad) const;

 private:
  friend base::Result<SealKey> SealKeyFromBytes(std::string_view scalar);
  SealKey(std::string scalar, std::string pub) : scalar_(std::move(scalar)), public_(std::move(pub)) {}
  std::string scalar_, public_;
};

base::Result<SealKey> NewSealKey();
// Refuses a scalar of the wrong length, zero, or not below the curve order.
base::Result<SealKey> SealKeyFromBytes(std::string_view scalar);
// The 65 bytes of a public key written in unpadded base64url, once they are checked to be a
// point on the curve.
base::Result<std::string> ParseSealPublic(std::string_view text);
// A version-1 envelope of `plaintext` to the recipient's 65-byte public key.
base::Result<std::string> Seal(std::string_view recipientPublic, std::string_view plaintext, std::string_view aad);

// `Seal` with the sender's fresh scalar and the nonce given, for known-answer checks.
base::Result<std::string> sealWith(std::string_view ephemeralScalar, std::string_view nonce,
                                   std::string_view recipientPublic, std::string_view plaintext, std::string_view aad);

}  // namespace agent

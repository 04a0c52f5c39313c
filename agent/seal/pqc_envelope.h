// Envelopes sealed to a hybrid X25519 + ML-KEM-768 public key (version 2), whose content
// stays confidential as long as either key exchange holds. The work memory seals its audio
// and minutes to a key it keeps in memory.
//
//   auto key = agent::GenerateHybridPQKey();
//   auto env = agent::SealPQ(key->PublicBytes(), audio, aad);   // 1149 bytes more
//   auto audio = key->OpenPQ(*env, aad);
//
// Envelope: 0x02, the sender's fresh X25519 public key (32 bytes), the ML-KEM-768 ciphertext
// (1088), the 12-byte nonce, then the AES-256-GCM ciphertext and its tag. The public form is
// the X25519 public key followed by the ML-KEM-768 encapsulation key (1216 bytes).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/crypto/mlkem768.h"
#include "base/error.h"

namespace agent {

inline constexpr size_t kHybridPublicSize = 32 + base::crypto::kMLKEM768EncapsulationKeySize;
inline constexpr size_t kPQSealOverhead = 1 + 32 + base::crypto::kMLKEM768CiphertextSize + 12 + 16;

class HybridPQKey {
 public:
  HybridPQKey(const HybridPQKey&) = default;
  HybridPQKey(HybridPQKey&&) = default;
  HybridPQKey& operator=(const HybridPQKey&) = default;
  HybridPQKey& operator=(HybridPQKey&&) = default;
  ~HybridPQKey();

  // The 1216-byte public form.
  std::string PublicBytes() const;
  base::Result<std::string> OpenPQ(std::string_view envelope, std::string_view aad) const;

 private:
  friend base::Result<HybridPQKey> GenerateHybridPQKey();
  HybridPQKey() = default;
  std::string x25519Private_, x25519Public_;
  base::crypto::MLKEM768Keys mlkem_;
};

base::Result<HybridPQKey> GenerateHybridPQKey();
base::Result<std::string> SealPQ(std::string_view recipientPublic, std::string_view plaintext, std::string_view aad);

// The 32-byte content key of a version-2 envelope.
base::Result<std::string> deriveHybridAESKey(std::string_view x25519Secret, std::string_view mlkemSecret,
                                             std::string_view ephemeralPublic, std::string_view mlkemCiphertext);

}  // namespace agent

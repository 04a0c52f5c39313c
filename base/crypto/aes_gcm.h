// AES-GCM with a 12-byte nonce and a 16-byte tag, keyed once and used for many messages.
//
// The key schedule is computed when the instance is made, so sealing a stream of frames
// costs only the encryption itself. An instance belongs to one task at a time.
//
//   auto aead = AESGCM::New(key);               // 16 bytes: AES-128, 32 bytes: AES-256
//   std::string out;
//   aead->Seal(nonce, aad, plaintext, out);     // appends ciphertext and tag to out
//   auto pt = aead->Open(nonce, aad, out);      // fails when anything was changed
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::crypto {

inline constexpr size_t kAESGCMNonceSize = 12;
inline constexpr size_t kAESGCMTagSize = 16;

class AESGCM {
 public:
  // Fails unless the key is 16 or 32 bytes.
  static Result<AESGCM> New(std::string_view key);

  AESGCM(AESGCM&&) noexcept;
  AESGCM& operator=(AESGCM&&) noexcept;
  ~AESGCM();

  size_t keySize() const { return keySize_; }

  // Appends the ciphertext and its tag (plaintext length + 16 bytes) to `out`.
  Result<void> Seal(std::string_view nonce, std::string_view aad, std::string_view plaintext,
                    std::string& out) const;
  // The plaintext, or an error when the ciphertext, tag, nonce or associated data do not
  // authenticate.
  Result<std::string> Open(std::string_view nonce, std::string_view aad, std::string_view ciphertext) const;
  // Open into `out`, which has room for the plaintext (the ciphertext less its tag); on a
  // failure what was written there is wiped.
  Result<void> OpenInto(std::string_view nonce, std::string_view aad, std::string_view ciphertext, char* out) const;

 private:
  struct Contexts;
  AESGCM(std::unique_ptr<Contexts> c, size_t keySize);
  std::unique_ptr<Contexts> c_;
  size_t keySize_;
};

}  // namespace base::crypto

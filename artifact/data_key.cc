/*
 * Creates data keys and seals them under a master key with AES-256-GCM. WrapDEK lays out the nonce
 * followed by the ciphertext and tag, and UnwrapDEK splits the bytes at the same place. Both get
 * their cipher from NewCipher and their additional data from wrapAAD, so neither can be changed
 * without the other.
 */
#include "artifact/data_key.h"

#include "base/crypto/hash.h"
#include "base/strconv.h"

namespace artifact {
namespace {

// Prefixed to the model name in the additional data of a wrapped key; never change it, or
// every wrapped key in every catalog stops opening.
constexpr std::string_view kWrapLabel = "dek:";

std::string wrapAAD(std::string_view model) {
  std::string aad(kWrapLabel);
  aad.append(model);
  return aad;
}

}  // namespace

base::Result<base::crypto::AESGCM> NewCipher(std::string_view key) {
  if (key.size() != kKeySize) return base::Error("key must be 32 bytes");
  return base::crypto::AESGCM::New(key);
}

std::string NewDEK() { return base::crypto::RandomBytes(kKeySize); }

base::Result<std::string> WrapDEK(std::string_view kek, std::string_view dek, std::string_view model) {
  auto aead = NewCipher(kek);
  if (!aead) return aead.error();
  std::string out = base::crypto::RandomBytes(base::crypto::kAESGCMNonceSize);
  // A separate copy, because Seal appends to out: 12 nonce bytes plus 48 make 60.
  const std::string nonce = out;
  if (auto r = aead->Seal(nonce, wrapAAD(model), dek, out); !r) return r.error();
  return out;
}

base::Result<std::string> UnwrapDEK(std::string_view kek, std::string_view wrapped, std::string_view model) {
  auto aead = NewCipher(kek);
  if (!aead) return aead.error();
  // Without this check, substr below would throw for input shorter than the nonce.
  if (wrapped.size() < base::crypto::kAESGCMNonceSize) return ErrCorrupt;
  auto dek = aead->Open(wrapped.substr(0, base::crypto::kAESGCMNonceSize), wrapAAD(model),
                        wrapped.substr(base::crypto::kAESGCMNonceSize));
  if (!dek) return base::Errorf("wrapped key does not open for model {}", base::Quote(model));
  return dek;
}

void Wipe(std::string& key) { base::crypto::Wipe(key); }

}  // namespace artifact
